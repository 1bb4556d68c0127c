#include "windows_command_line.h"

namespace platform::detail {

std::string quote_windows_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal except before a quote, where each pair reads
    // as one backslash and an odd one makes the quote literal.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote is ours: the backslashes before it are doubled.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

Result<std::string> windows_command_line(std::string_view program, const std::vector<std::string>& args) {
  if (program.find('"') != std::string_view::npos) {
    return Error("start " + std::string(program) + ": the program path holds a quote");
  }
  std::string line = "\"" + std::string(program) + "\"";
  for (const auto& arg : args) line += " " + quote_windows_argument(arg);
  return line;
}

}  // namespace platform::detail
