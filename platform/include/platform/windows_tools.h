#pragma once
// The Windows tools (route, netsh, reg, ipconfig, taskkill, powershell,
// netstat, hostname, explorer, and the TAP-Windows installer). Product code
// names a tool and its exact argument vector; this layer decides where the
// tool comes from. A tool is resolved only inside the folder named by
// WINDOWS_TOOLS_DIR, never on the system PATH, and fails closed when the
// variable is unset. On Windows it is resolved only in the system's own
// folders (System32; the Windows folder for explorer, PowerShell's folder
// for powershell), whatever the environment says.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace platform::tools {

/// Path of the tool `name` ("route" or "route.exe"; case-insensitive, as on
/// Windows), or the error "tool not available: NAME". A name with a path
/// separator or ".." is never resolved.
Result<std::string> resolve(std::string_view name);

/// Options of one tool run.
struct RunOptions {
  bool hide_window = false;
  std::vector<std::pair<std::string, std::string>> env;
  std::shared_ptr<CancelScope> scope;
};

/// A process spec for the tool with its argument vector.
Result<ProcessSpec> spec(std::string_view name, std::vector<std::string> args, const RunOptions& opts = {});

/// Runs the tool to its end with both streams captured.
Result<Captured> run(std::string_view name, std::vector<std::string> args, const RunOptions& opts = {});

}  // namespace platform::tools
