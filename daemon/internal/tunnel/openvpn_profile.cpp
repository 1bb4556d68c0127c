#include "tunnel/openvpn_profile.h"

#include <algorithm>
#include <array>
#include <span>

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

// Directives whose word at `index` names a file the engine reads and sends
// to the server or a proxy (or, for askpass, uses as the key's password).
// "" and "stdin" name none; http-proxy also takes two keywords there.
struct FileArgument {
  std::string_view name;
  size_t index;
  std::array<std::string_view, 2> keywords;
};
constexpr std::array<FileArgument, 5> kFileArguments = {{
    {"auth-user-pass", 1, {}},
    {"http-proxy-user-pass", 1, {}},
    {"askpass", 1, {}},
    {"http-proxy", 3, {"auto", "auto-nct"}},
    {"socks-proxy", 3, {}},
}};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The words the engine acts on: a "setenv opt" wrapper only softens the
// engine's errors and changes nothing else.
std::span<const std::string> effectiveWords(const OpenVPNDirective& d) {
  std::span<const std::string> words(d.words);
  while (words.size() >= 2 && lower(words[0]) == "setenv" && lower(words[1]) == "opt") words = words.subspan(2);
  return words;
}

// The directive's name for matching: any letter case, without dashes.
std::string canonicalName(std::span<const std::string> words) {
  if (words.empty()) return "";
  std::string_view name = words.front();
  while (name.starts_with('-')) name.remove_prefix(1);
  return lower(name);
}

bool namesFile(const FileArgument& rule, std::span<const std::string> words) {
  if (words.size() <= rule.index) return false;
  const std::string& arg = words[rule.index];
  if (arg.empty() || arg == "stdin") return false;
  return std::find(rule.keywords.begin(), rule.keywords.end(), arg) == rule.keywords.end();
}

platform::Error refusal(const std::string& name, int line, const char* why) {
  return platform::Error("the directive \"" + name + "\" (line " + std::to_string(line) + ") " + why);
}

platform::Status checkDirective(const OpenVPNDirective& d) {
  auto words = effectiveWords(d);
  const std::string name = canonicalName(words);
  if (name.empty()) return {};
  if (name.starts_with("management") || std::find(kRefused.begin(), kRefused.end(), name) != kRefused.end()) {
    return refusal(name, d.line, "is not allowed");
  }
  // An inline block carries its content, never a file name.
  if (!d.inlineBody) {
    for (const FileArgument& rule : kFileArguments) {
      if (name == rule.name && namesFile(rule, words)) return refusal(name, d.line, "may not name a file");
    }
  }
  return checkOpenVPNProfile(d.block);
}

}  // namespace

platform::Status checkOpenVPNProfile(const OpenVPNProfile& profile) {
  for (const OpenVPNDirective& d : profile) {
    if (auto checked = checkDirective(d); !checked.ok()) return checked;
  }
  return {};
}

platform::Status checkOpenVPNProfile(std::string_view text) {
  auto profile = readOpenVPNProfile(text);
  if (!profile.ok()) return profile.error();
  return checkOpenVPNProfile(*profile);
}

void stripAuthUserPass(const logging::Logger& log, OpenVPNProfile& profile) {
  std::erase_if(profile, [&](const OpenVPNDirective& d) {
    if (d.inlineBody || canonicalName(effectiveWords(d)) != "auth-user-pass") return false;
    log.info("stripped auth-user-pass from config (no credentials provided)");
    return true;
  });
  for (OpenVPNDirective& d : profile) stripAuthUserPass(log, d.block);
}

}  // namespace korvald::tunnel
