#include "tunnel/engine_output_guard.h"

#include <regex>

namespace korvald::tunnel {
namespace {

// A chunk that never ends its line is still handed on once it is this long.
constexpr size_t kLongestHeldLine = 64 * 1024;

}  // namespace

std::string withholdFileLine(std::string_view line, const OwnEngineFile* own) {
  // OpenVPN: "Options error: ... in /path/file:12: first-word (2.6.14)".
  static const std::regex quoted(R"( in ([^\n]*):([0-9]{1,9}):)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(line.begin(), line.end(), m, quoted)) return std::string(line);
  std::string out(line.substr(0, static_cast<size_t>(m.position(0))));
  const size_t written = std::stoul(m.str(2));
  if (own && m.str(1) == own->path && written >= 1 && written <= own->lines.size() && own->lines[written - 1]) {
    // Named from the service's own reading, never from the engine's echo.
    const auto& [callerLine, directive] = *own->lines[written - 1];
    out += " in the profile, line " + std::to_string(callerLine) + ": " + directive;
  } else {
    out += " in a file the engine read (withheld)";
  }
  if (line.ends_with('\n')) out += '\n';
  return out;
}

EngineOutputGuard::~EngineOutputGuard() {
  if (!pending_.empty()) sink_(withholdFileLine(pending_, own_.get()));
}

void EngineOutputGuard::write(std::string_view chunk) {
  pending_.append(chunk);
  size_t end = pending_.rfind('\n');
  if (end == std::string::npos) {
    if (pending_.size() < kLongestHeldLine) return;
    end = pending_.size() - 1;
  }
  std::string_view whole(pending_.data(), end + 1);
  std::string out;
  for (size_t at = 0; at < whole.size();) {
    size_t nl = whole.find('\n', at);
    size_t stop = nl == std::string_view::npos ? whole.size() : nl + 1;
    out += withholdFileLine(whole.substr(at, stop - at), own_.get());
    at = stop;
  }
  pending_.erase(0, end + 1);
  sink_(out);
}

}  // namespace korvald::tunnel
