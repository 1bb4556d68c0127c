/*
 * Builds the extra engine options that keep IPv6 traffic and name lookups inside the tunnel,
 * adding each one only where the profile does not already set it. named and namesDNSServer search
 * through anyDirective, so a directive inside a <connection> block counts the same as one at the
 * top level.
 */
#include "tunnel/openvpn/openvpn_leak_guard.h"

#include <algorithm>
#include <functional>

#include "network/address.h"
#include "platform/ascii.h"

namespace korvald::tunnel::openvpn {
namespace {

// Whether a directive of the profile, or of one of its <connection>
// blocks, satisfies `match`.
bool anyDirective(const OpenVPNProfile& profile, const std::function<bool(const OpenVPNDirective&)>& match) {
  for (const OpenVPNDirective& d : profile) {
    if (match(d) || anyDirective(d.block, match)) return true;
  }
  return false;
}

bool named(const OpenVPNProfile& profile, std::string_view name) {
  return anyDirective(profile, [&](const OpenVPNDirective& d) { return !d.inlineBody && directiveName(d) == name; });
}

bool namesDNSServer(const OpenVPNDirective& d) {
  auto words = directiveWords(d);
  return directiveName(d) == "dhcp-option" && words.size() >= 2 &&
         (platform::ascii_lower(words[1]) == "dns" || platform::ascii_lower(words[1]) == "dns6");
}

}  // namespace

bool hasIPv6(const std::vector<std::string>& addresses) {
  return std::any_of(addresses.begin(), addresses.end(),
                     [](const std::string& a) { return a.find(':') != std::string::npos && a != "::1"; });
}

std::vector<std::string> openvpnLeakGuardOptions(const OpenVPNProfile& profile, const std::vector<std::string>& dns,
                                                 bool machineHasIPv6, EngineSystem system) {
  std::vector<std::string> options;
  if (machineHasIPv6) {
    options = {"--redirect-gateway", "ipv6"};
    // For example, an IPv6 machine and a profile with no redirect of its own give
    // "--redirect-gateway ipv6 !ipv4", and on Linux that is the whole list.
    if (!named(profile, "redirect-gateway")) options.push_back("!ipv4");
  }
  if (system != EngineSystem::Windows) return options;
  if (!named(profile, "block-outside-dns")) options.push_back("--block-outside-dns");
  if (!anyDirective(profile, namesDNSServer)) {
    for (const std::string& server : dns) {
      // Only IPv4 literals are passed, one dhcp-option triple each, and only when no directive in
      // the profile names a DNS or DNS6 server.
      if (network::is_ipv4_literal(server)) options.insert(options.end(), {"--dhcp-option", "DNS", server});
    }
  }
  return options;
}

}  // namespace korvald::tunnel::openvpn
