#pragma once
// What the engine's command line adds after the profile so that nothing
// leaves beside the tunnel: IPv6 and name lookups.
//
// IPv6: on a machine that has it, every road routes it into the tunnel
// ("redirect-gateway ipv6"), where a server that offers IPv6 carries it
// and one that does not drops it; the profile's and the server's own IPv6
// routes stay as they are. A profile without a redirect of its own gets
// "!ipv4" with it, so its IPv4 routes are left as the profile has them. A
// machine without IPv6 has none to leak, and the engine could not add the
// routes (it would report its connection as failed).
//
// Lookups: the Windows build passes "block-outside-dns" (the engine's
// filter that keeps every adapter but the tunnel's from sending DNS), and
// the request's DNS servers as "dhcp-option DNS" where the profile names
// none, which the engine puts on the tunnel adapter (the server's pushed
// ones take their place). Debian's engine refuses "block-outside-dns" and
// applies no adapter DNS without scripts, so the Linux build passes
// neither.
//
// On every system the service then sets the tunnel adapter's DNS servers
// itself (openvpn_dns.h), once the engine reports the connection and before
// the service does: the pushed ones, else the profile's, else the
// request's, through `netsh interface ipv4|ipv6 set|add dnsservers`, and
// puts the adapter back to DHCP at every end. On Windows the engine may have
// set them too (DHCP on a TAP adapter, netsh through its interactive
// service); static servers set by netsh win over what DHCP gives, so the
// service's setting is the one that counts, and it does not depend on the
// engine's DHCP or its service. What only a Windows machine can show: the
// filter at work (Windows asks every adapter's servers side by side, so
// without it a lookup also reaches the local network's resolver), the
// adapter's DNS list while connected, netsh taking the adapter by the name
// the engine logs ("tap-windows6 device [NAME] opened", "wintun device
// [NAME] opened"), and the engine's IPv6 routes on a TAP or wintun adapter.
#include <string>
#include <vector>

#include "tunnel/openvpn/openvpn_profile.h"

namespace korvald::tunnel::openvpn {

/// The system a command line is made for.
enum class EngineSystem { Windows, Linux };

#ifdef _WIN32
inline constexpr EngineSystem kThisEngineSystem = EngineSystem::Windows;
#else
inline constexpr EngineSystem kThisEngineSystem = EngineSystem::Linux;
#endif

/// The options for `profile`, `dns` being the request's DNS servers.
std::vector<std::string> openvpnLeakGuardOptions(const OpenVPNProfile& profile, const std::vector<std::string>& dns,
                                                 bool machineHasIPv6, EngineSystem system = kThisEngineSystem);

/// Whether one of `addresses` (the machine's own) is an IPv6 address other
/// than loopback.
bool hasIPv6(const std::vector<std::string>& addresses);

}  // namespace korvald::tunnel::openvpn
