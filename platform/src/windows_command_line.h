#pragma once
// The command line a Windows program is started with: its path and its
// arguments as one text, quoted so that the program's own parser
// (CommandLineToArgvW, the C runtime's) reads back exactly the argument
// vector it was given.
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform::detail {

/// One argument as it stands on the command line: unchanged when it is not
/// empty and holds no space, tab, newline, vertical tab or quote; otherwise
/// in quotes, with each quote and the backslashes before it (and those at
/// the end) escaped.
std::string quote_windows_argument(std::string_view argument);

/// The program path in quotes (the first word is read without escapes, so a
/// path holding a quote is refused), then each argument quoted as above.
Result<std::string> windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace platform::detail
