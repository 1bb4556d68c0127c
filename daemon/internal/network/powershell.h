#pragma once
// Running the Windows tools for this package, and putting text into a
// PowerShell script.
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace korvald::network {

/// `text` as a PowerShell single-quoted string literal. Every character
/// PowerShell takes as a single quote (', U+2018, U+2019, U+201A, U+201B) is
/// doubled, so the literal always ends where we end it.
std::string powershell_literal(std::string_view text);

/// The outcome of one tool run: `status` fails when the tool could not be
/// started or ended with a non-zero exit status ("exit status N").
struct ToolOutcome {
  platform::Status status;
  /// Standard output followed by standard error.
  std::string output;
};

/// Runs the Windows tool `name` with `args` and waits for it.
ToolOutcome run_tool(std::string_view name, std::vector<std::string> args);

/// Runs `powershell -NoProfile -Command script`.
ToolOutcome run_powershell(const std::string& script);

/// `text` without leading and trailing white space.
std::string trim(std::string_view text);

}  // namespace korvald::network
