/*
 * Checks a ProcessSpec before a child is started, and runs one child to its end while its standard
 * output and error are appended to two strings.
 */
#include "process_spec.h"

namespace platform::detail {

Status check_spec(const ProcessSpec& spec) {
  if (spec.program.empty()) return Error("start: no program given");
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_nul(spec.program)) return Error("start: program path holds a NUL byte");
  for (const auto& arg : spec.args) {
    if (has_nul(arg)) return Error("start " + spec.program + ": an argument holds a NUL byte");
  }
  for (const auto& [name, value] : spec.env) {
    // An empty name, or one holding '=', could not form a single NAME=value entry in the child's
    // environment.
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return Error("start " + spec.program + ": invalid environment entry \"" + name + "\"");
    }
  }
  return {};
}

}  // namespace platform::detail

namespace platform {

Result<Captured> run_captured(const ProcessSpec& spec, std::shared_ptr<CancelScope> scope) {
  Captured captured;
  auto child = ChildProcess::start(
      spec, [&](std::string_view chunk) { captured.out.append(chunk); },
      [&](std::string_view chunk) { captured.err.append(chunk); }, std::move(scope));
  if (!child) return child.error();
  // wait() joins the reader threads before it returns, so no sink still appends to captured after
  // this.
  captured.exit_code = (*child)->wait();
  return captured;
}

}  // namespace platform
