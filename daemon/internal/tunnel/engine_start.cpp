#include "tunnel/engine_start.h"

#include <signal.h>

#include <cctype>
#include <optional>
#include <utility>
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

namespace {

constexpr std::pair<std::string_view, const char*> kLevels[] = {
    {"PANIC", "error"}, {"FATAL", "error"}, {"ERROR", "error"}, {"WARN", "warn"},
    {"INFO", "info"},   {"DEBUG", "info"},  {"TRACE", "info"}};

// `line` without terminal colour sequences (ESC [ ... m).
std::string withoutColours(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      size_t end = line.find('m', i);
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    out += line[i];
  }
  return out;
}

// Where sing-box's level word ("FATAL[0000]") begins, with its level.
std::optional<std::pair<size_t, const char*>> levelWord(const std::string& line) {
  for (const auto& [word, level] : kLevels) {
    for (size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
      const bool starts = at == 0 || line[at - 1] == ' ';
      if (starts && at + word.size() < line.size() && line[at + word.size()] == '[') {
        return std::pair<size_t, const char*>{at, level};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string engineLineLevel(std::string_view line, const std::string& otherwise) {
  auto found = levelWord(withoutColours(line));
  return found ? found->second : otherwise;
}

void EngineLines::take(std::string_view raw, const std::string& level) {
  std::string line = withoutColours(raw);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return;
  std::lock_guard lock(mu_);
  if (auto found = levelWord(line)) {
    if (std::string_view(found->second) == "error") lastError_ = line.substr(found->first);
    return;
  }
  if (line.find("Exiting due to fatal error") != std::string::npos) {
    if (!previous_.empty()) lastError_ = previous_;
    return;
  }
  if (platform::ascii_lower(line).find("error") != std::string::npos || level == "error") lastError_ = line;
  previous_ = line;
}

std::string EngineLines::lastError() const {
  std::lock_guard lock(mu_);
  return lastError_;
}

platform::Result<std::shared_ptr<platform::ChildProcess>> startEngine(
    platform::ProcessSpec spec, const logging::Logger& log, std::shared_ptr<platform::CancelScope> scope,
    std::shared_ptr<platform::reach::Guard> reach, std::vector<platform::reach::Allowed> allowed,
    std::shared_ptr<const OwnEngineFile> own, std::shared_ptr<EngineLines> lines) {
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
  auto sink = [log, lines](const char* stream) {
    return [log, lines, stream](std::string_view text) {
      // The guard hands on whole lines, several at a time.
      for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        size_t stop = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view line = text.substr(at, stop - at);
        at = stop;
        const std::string level = engineLineLevel(line, stream);
        LogWriter(log, level).Write(line);
        if (lines) lines->take(line, level);
      }
    };
  };
  auto out = std::make_shared<EngineOutputGuard>(sink("info"), own);
  auto err = std::make_shared<EngineOutputGuard>(sink("error"), own);
  auto child = platform::ChildProcess::start(
      spec, [out](std::string_view chunk) { out->write(chunk); }, [err](std::string_view chunk) { err->write(chunk); },
      std::move(scope));
  if (!child.ok()) return child.error();
  return std::shared_ptr<platform::ChildProcess>(std::move(child.value()));
}

}  // namespace korvald::tunnel
