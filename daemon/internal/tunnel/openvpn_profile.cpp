#include "tunnel/openvpn_profile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace korvald::tunnel {
namespace {

// Besides the obvious ones: iproute and win-sys choose the programs run as
// built-ins, engine and the provider options load libraries, and
// replay-persist, ifconfig-pool-persist, tls-export-cert, port-share,
// memstats and genkey write files.
constexpr std::array<std::string_view, 24> kRefused = {
    "plugin",          "log",         "log-append",      "status",    "writepid",         "config",
    "cd",              "chroot",      "tmp-dir",         "daemon",    "iproute",          "win-sys",
    "engine",          "providers",   "pkcs11-providers", "replay-persist", "ifconfig-pool-persist",
    "tls-export-cert", "port-share",  "memstats",        "genkey",    "mktun",            "rmtun",
    "inetd"};

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  size_t start = s.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kBlanks);
  return s.substr(start, end - start + 1);
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// The directive a line names, as the engine would read it: without "--",
// quotes, escapes or the brackets of an inline block, in lower case.
std::string directiveOf(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() == '#' || line.front() == ';') return "";
  std::string_view token = line.substr(0, std::min(line.find_first_of(kBlanks), line.size()));
  if (token.starts_with("--")) token.remove_prefix(2);
  std::string name;
  for (char c : token) {
    if (c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>' || c == '/') continue;
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name;
}

}  // namespace

platform::Status checkOpenVPNProfile(std::string_view profile) {
  std::vector<std::string_view> lines = splitLines(profile);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string name = directiveOf(lines[i]);
    if (name.empty()) continue;
    bool refused = name.starts_with("management") ||
                   std::find(kRefused.begin(), kRefused.end(), name) != kRefused.end();
    if (refused) {
      return platform::Error("the directive \"" + name + "\" (line " + std::to_string(i + 1) + ") is not allowed");
    }
  }
  return {};
}

std::string stripAuthUserPass(const logging::Logger& log, std::string_view profile) {
  std::string out;
  bool first = true;
  for (std::string_view line : splitLines(profile)) {
    std::string_view t = trim(line);
    if (t == "auth-user-pass" || t.starts_with("auth-user-pass ")) {
      log.info("stripped auth-user-pass from config (no credentials provided)");
      continue;
    }
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

}  // namespace korvald::tunnel
