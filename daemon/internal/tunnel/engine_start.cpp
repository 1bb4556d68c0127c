#include "tunnel/engine_start.h"

#include <signal.h>

#include <cctype>
#include <cstring>

#include "platform/ascii.h"
#include "tunnel/engine_output_guard.h"

namespace korvald::tunnel {

platform::Result<std::string> resolveEngine(const std::string& program) {
  if (!program.empty() && program.front() == '/') return program;
  return platform::Error("executable file not found: " + program);
}

std::string describeExit(int code) {
  if (code == 0) return "";
  if (code < 0) return "wait: no child process";
  if (code > 128 && code < 128 + NSIG) {
    return "signal: " + platform::ascii_lower(::strsignal(code - 128));
  }
  return "exit status " + std::to_string(code);
}

platform::Result<std::shared_ptr<platform::ChildProcess>> startEngine(
    platform::ProcessSpec spec, const logging::Logger& log, std::shared_ptr<platform::CancelScope> scope,
    std::shared_ptr<platform::reach::Guard> reach, std::vector<platform::reach::Allowed> allowed,
    std::shared_ptr<const OwnEngineFile> own) {
  auto program = resolveEngine(spec.program);
  if (!program.ok()) return program.error();
  spec.program = program.value();
  // An engine runs as the administrator: it must never outlive the service,
  // not even when the service is killed.
  spec.end_with_parent = true;
  // Nor may it reach what this machine offers the administrator alone.
  if (!reach) return platform::Error("no block of this machine for the engine");
  for (platform::reach::Allowed& resolver : platform::reach::stub_resolver()) allowed.push_back(std::move(resolver));
  spec.reach = std::move(reach);
  spec.reach_allowed = std::move(allowed);
  // Whole lines, with quoted file lines withheld, go to the logs.
  auto out = std::make_shared<EngineOutputGuard>(
      [writer = LogWriter(log, "info")](std::string_view text) { writer.Write(text); }, own);
  auto err = std::make_shared<EngineOutputGuard>(
      [writer = LogWriter(log, "error")](std::string_view text) { writer.Write(text); }, own);
  auto child = platform::ChildProcess::start(
      spec, [out](std::string_view chunk) { out->write(chunk); }, [err](std::string_view chunk) { err->write(chunk); },
      std::move(scope));
  if (!child.ok()) return child.error();
  return std::shared_ptr<platform::ChildProcess>(std::move(child.value()));
}

}  // namespace korvald::tunnel
