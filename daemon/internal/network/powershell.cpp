/*
 * Turns text into PowerShell single-quoted literals, runs Windows tools, and trims white space. A
 * failed start or a non-zero exit becomes ToolOutcome.status, and the tool's output is kept either
 * way. run_powershell is run_tool with -NoProfile -Command in front of the script.
 */
#include "network/powershell.h"

#include "platform/windows_tools.h"

namespace korvald::network {

namespace {

// UTF-8 forms of the typographic single quotes PowerShell also accepts.
constexpr std::string_view kTypographicQuotes[] = {"\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};

}  // namespace

std::string powershell_literal(std::string_view text) {
  std::string out = "'";
  // The index moves past a whole quote sequence at once, so a multi-byte quote is doubled as a
  // unit. A cut-off sequence matches nothing and is copied byte by byte.
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\'') {
      out += "''";
      ++i;
      continue;
    }
    bool typographic = false;
    for (std::string_view q : kTypographicQuotes) {
      if (text.substr(i, q.size()) == q) {
        out.append(q).append(q);
        i += q.size();
        typographic = true;
        break;
      }
    }
    if (!typographic) out += text[i++];
  }
  out += "'";
  return out;
}

ToolOutcome run_tool(std::string_view name, std::vector<std::string> args) {
  auto run = platform::tools::run(name, std::move(args));
  if (!run.ok()) return {run.error(), ""};
  ToolOutcome outcome{{}, run->out + run->err};
  // A zero exit keeps the default-constructed, successful status.
  if (run->exit_code != 0) outcome.status = platform::Error("exit status " + std::to_string(run->exit_code));
  return outcome;
}

ToolOutcome run_powershell(const std::string& script) { return run_tool("powershell", {"-NoProfile", "-Command", script}); }

std::string trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(blanks);
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace korvald::network
