#include "tunnel/openvpn/openvpn_profile.h"

#include <algorithm>
#include <array>
#include <span>

#include "network/machine_address.h"
#include "platform/ascii.h"

namespace korvald::tunnel::openvpn {
namespace {

// What a client profile may hold: the engine runs as the administrator, so
// every other directive (server and peer-to-peer server modes, plugins,
// management, files it writes, libraries it loads) is refused. Script
// directives stay: "--script-security 1" after the profile keeps them from
// running.
constexpr std::string_view kClientDirectives[] = {
    "allow-compression", "allow-pull-fqdn", "allow-recursive-routing", "askpass", "auth", "auth-nocache",
    "auth-retry", "auth-token", "auth-token-user", "auth-user-pass", "block-ipv6", "block-outside-dns", "cipher",
    "client", "comp-lzo", "comp-noadapt", "compat-mode", "compress", "connect-retry", "connect-retry-max",
    "connect-timeout", "cryptoapicert", "data-ciphers", "data-ciphers-fallback", "dev", "dev-type", "dhcp-option",
    "dhcp-pre-release", "dhcp-release", "dhcp-renew", "disable-dco", "disable-occ", "dns", "down", "down-pre",
    "ecdh-curve",
    "explicit-exit-notify", "fast-io", "float", "fragment", "hand-window", "http-proxy", "http-proxy-option",
    "http-proxy-retry", "http-proxy-timeout", "ifconfig", "ifconfig-ipv6", "ifconfig-noexec", "ifconfig-nowarn",
    "ignore-unknown-option", "inactive", "ip-win32", "ipchange", "keepalive", "key-direction", "key-method",
    "keysize", "link-mtu", "mssfix", "mtu-disc", "mute", "mute-replay-warnings", "ncp-ciphers", "ncp-disable",
    "no-replay", "nobind", "ns-cert-type", "passtos", "peer-fingerprint", "persist-key", "persist-local-ip",
    "persist-remote-ip", "persist-tun", "ping", "ping-exit", "ping-restart", "ping-timer-rem", "port", "proto",
    "proto-force", "pull", "pull-filter", "push-peer-info", "rcvbuf", "redirect-gateway", "redirect-private",
    "register-dns", "remap-usr1", "remote", "remote-cert-eku", "remote-cert-ku", "remote-cert-tls",
    "remote-random", "remote-random-hostname", "reneg-bytes", "reneg-pkts", "reneg-sec", "replay-window",
    "resolv-retry", "route", "route-delay", "route-gateway", "route-ipv6", "route-ipv6-gateway", "route-method",
    "route-metric", "route-noexec", "route-nopull", "route-pre-down", "route-up", "rport", "script-security",
    "server-poll-timeout", "session-timeout", "setenv", "setenv-safe", "shaper", "single-session", "sndbuf",
    "socks-proxy", "socks-proxy-retry", "status-version", "suppress-timestamps", "tap-sleep",
    "tcp-nodelay", "tls-cert-profile", "tls-cipher", "tls-ciphersuites", "tls-client", "tls-exit", "tls-groups",
    "tls-timeout", "tls-version-max", "tls-version-min", "topology", "tran-window", "tun-ipv6", "tun-mtu",
    "tun-mtu-extra", "tun-mtu-max", "txqueuelen", "up", "up-delay", "up-restart", "verb", "verify-x509-name",
    "windows-driver"};

// Directives that name a file the engine reads: only their inline form,
// which carries the content itself, is taken.
constexpr std::string_view kInlineOnly[] = {"ca",          "cert",      "key",         "extra-certs", "pkcs12",
                                            "tls-auth",    "tls-crypt", "tls-crypt-v2", "secret",     "crl-verify",
                                            "http-proxy-user-pass"};

// Directives that may also come as an inline block.
constexpr std::string_view kInlineToo[] = {"auth-user-pass", "peer-fingerprint", "connection"};

// The transports of a client; "tcp-server" would make the engine listen.
constexpr std::string_view kClientProtocols[] = {"udp",        "udp4",        "udp6", "tcp", "tcp4", "tcp6",
                                                 "tcp-client", "tcp4-client", "tcp6-client"};

// Directives whose word at `index` names a file the engine reads and sends
// to the server or a proxy (or, for askpass, uses as the key's password).
// "" and "stdin" name none; http-proxy also takes two keywords there.
struct FileArgument {
  std::string_view name;
  size_t index;
  std::array<std::string_view, 2> keywords;
};
constexpr std::array<FileArgument, 4> kFileArguments = {{
    {"auth-user-pass", 1, {}},
    {"askpass", 1, {}},
    {"http-proxy", 3, {"auto", "auto-nct"}},
    {"socks-proxy", 3, {}},
}};

template <size_t N>
bool listed(const std::string_view (&list)[N], std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// The words the engine acts on: a "setenv opt" wrapper only softens the
// engine's errors and changes nothing else.
std::span<const std::string> effectiveWords(const OpenVPNDirective& d) {
  std::span<const std::string> words(d.words);
  while (words.size() >= 2 && platform::ascii_lower(words[0]) == "setenv" && platform::ascii_lower(words[1]) == "opt") words = words.subspan(2);
  return words;
}

// The directive's name for matching: any letter case, without dashes.
std::string canonicalName(std::span<const std::string> words) {
  if (words.empty()) return "";
  std::string_view name = words.front();
  while (name.starts_with('-')) name.remove_prefix(1);
  return platform::ascii_lower(name);
}

bool namesFile(const FileArgument& rule, std::span<const std::string> words) {
  if (words.size() <= rule.index) return false;
  const std::string& arg = words[rule.index];
  if (arg.empty() || arg == "stdin") return false;
  return std::find(rule.keywords.begin(), rule.keywords.end(), arg) == rule.keywords.end();
}

bool isAuthUserPassFile(const OpenVPNDirective& d) {
  auto words = effectiveWords(d);
  return !d.inlineBody && canonicalName(words) == "auth-user-pass" && namesFile(kFileArguments[0], words);
}

platform::Error refusal(const std::string& name, int line, const std::string& why) {
  return platform::Error("the directive \"" + name + "\" (line " + std::to_string(line) + ") " + why);
}

// The transport a directive chooses, if any: "proto P" and "remote H [PORT [P]]".
const std::string* chosenProtocol(const std::string& name, std::span<const std::string> words) {
  if (name == "proto" && words.size() >= 2) return &words[1];
  if (name == "remote" && words.size() >= 4) return &words[3];
  return nullptr;
}

platform::Status checkLevel(const OpenVPNProfile& profile, bool callerCredentials);

platform::Status checkDirective(const OpenVPNDirective& d, bool callerCredentials) {
  auto words = effectiveWords(d);
  const std::string name = canonicalName(words);
  if (name.empty()) return {};
  if (d.inlineBody) {
    if (!listed(kInlineOnly, name) && !listed(kInlineToo, name)) return refusal(name, d.line, "is not allowed");
    return checkLevel(d.block, callerCredentials);
  }
  if (listed(kInlineOnly, name)) return refusal(name, d.line, "may not name a file");
  // The contract carries no one-time code, and the engine cannot ask for one.
  if (name == "static-challenge") {
    return refusal(name, d.line, "asks for a one-time code, which this client cannot give");
  }
  if (name == "connection" || !listed(kClientDirectives, name)) return refusal(name, d.line, "is not allowed");
  for (const FileArgument& rule : kFileArguments) {
    if (name != rule.name || !namesFile(rule, words)) continue;
    // The caller's own credentials take the place of the profile's file.
    if (callerCredentials && name == "auth-user-pass") continue;
    return refusal(name, d.line, "may not name a file");
  }
  if (const std::string* proto = chosenProtocol(name, words); proto && !listed(kClientProtocols, platform::ascii_lower(*proto))) {
    return refusal(name, d.line, "may not use the transport \"" + *proto + "\"");
  }
  return {};
}

platform::Status checkLevel(const OpenVPNProfile& profile, bool callerCredentials) {
  for (const OpenVPNDirective& d : profile) {
    if (auto checked = checkDirective(d, callerCredentials); !checked.ok()) return checked;
  }
  return {};
}

// A profile without a server to connect to makes the engine wait for a peer.
bool namesServer(const OpenVPNProfile& profile) {
  return std::any_of(profile.begin(), profile.end(), [](const OpenVPNDirective& d) {
    const std::string name = canonicalName(effectiveWords(d));
    return name == "remote" || (name == "connection" && d.inlineBody);
  });
}

// The host word of the directives that make the engine connect somewhere:
// "remote HOST", "http-proxy HOST", "socks-proxy HOST".
platform::Status checkTargets(const OpenVPNProfile& profile, const std::vector<std::string>& ownAddresses) {
  for (const OpenVPNDirective& d : profile) {
    auto words = effectiveWords(d);
    const std::string name = canonicalName(words);
    if (name == "connection" && d.inlineBody) {
      if (auto checked = checkTargets(d.block, ownAddresses); !checked.ok()) return checked;
      continue;
    }
    if ((name == "remote" || name == "http-proxy" || name == "socks-proxy") && words.size() >= 2 &&
        network::is_machine_address(words[1], ownAddresses)) {
      return refusal(name, d.line, "names this machine (" + words[1] + "), which the engine may not reach");
    }
  }
  return {};
}

}  // namespace

platform::Status refuseLocalTargets(const OpenVPNProfile& profile, const std::vector<std::string>& ownAddresses) {
  return checkTargets(profile, ownAddresses);
}

platform::Status checkOpenVPNProfile(const OpenVPNProfile& profile, bool callerCredentials) {
  if (auto checked = checkLevel(profile, callerCredentials); !checked.ok()) return checked;
  if (!namesServer(profile)) return platform::Error("the profile names no remote server");
  return {};
}

platform::Status checkOpenVPNProfile(std::string_view text, bool callerCredentials) {
  auto profile = readOpenVPNProfile(text);
  if (!profile.ok()) return profile.error();
  return checkOpenVPNProfile(*profile, callerCredentials);
}

std::span<const std::string> directiveWords(const OpenVPNDirective& directive) { return effectiveWords(directive); }

std::string directiveName(const OpenVPNDirective& directive) { return canonicalName(effectiveWords(directive)); }

void stripAuthUserPass(const logging::Logger& log, OpenVPNProfile& profile) {
  std::erase_if(profile, [&](const OpenVPNDirective& d) {
    if (d.inlineBody || canonicalName(effectiveWords(d)) != "auth-user-pass") return false;
    log.info("stripped auth-user-pass from config (no credentials provided)");
    return true;
  });
  for (OpenVPNDirective& d : profile) stripAuthUserPass(log, d.block);
}

void dropAuthUserPassFiles(const logging::Logger& log, OpenVPNProfile& profile) {
  std::erase_if(profile, [&](const OpenVPNDirective& d) {
    if (!isAuthUserPassFile(d)) return false;
    log.info("dropped the profile's auth-user-pass file (credentials provided)", {{"line", d.line}});
    return true;
  });
  for (OpenVPNDirective& d : profile) dropAuthUserPassFiles(log, d.block);
}

}  // namespace korvald::tunnel::openvpn
