#pragma once
// The DNS servers the tunnel adapter gets while the engine is connected:
// the ones the server pushed, else the ones the profile names, else the
// request's. The engine's log gives the pushed ones and the adapter's name;
// the service sets them itself through the Windows tools (adapter_dns.h),
// so lookups go into the tunnel whatever the engine does with its own
// copy of them.
#include <string>
#include <vector>

#include "tunnel/openvpn/openvpn_profile.h"

namespace korvald::tunnel::openvpn {

/// What the engine's log says about the connection it made last.
struct OpenVPNLogFacts {
  /// The tunnel adapter it opened ("" when no line named one).
  std::string adapter;
  /// The DNS servers of its last push reply ("dhcp-option DNS|DNS6 A" and
  /// "dns server N address A..."), in their order, as the text gives them.
  std::vector<std::string> pushedDns;
};

/// Reads the lines of the engine's log, oldest first (each as "TIME,FLAGS,
/// TEXT" or the text alone). The adapter comes from "TUN/TAP device NAME
/// opened" or "... device [NAME] opened"; the servers from the last
/// "PUSH: Received control message: 'PUSH_REPLY,...'" and its continuations.
OpenVPNLogFacts readOpenVPNLog(const std::vector<std::string>& lines);

/// The servers of the profile's "dhcp-option DNS|DNS6 A" directives (in
/// <connection> blocks too), in their order.
std::vector<std::string> profileDnsServers(const OpenVPNProfile& profile);

/// The first of `pushed`, `profile` and `request` that holds an IP address
/// literal, with only its literals, repeats dropped, at most kMaxTunnelDns.
std::vector<std::string> tunnelDnsServers(const std::vector<std::string>& pushed,
                                          const std::vector<std::string>& profile,
                                          const std::vector<std::string>& request);

/// How many servers the adapter gets at most: more than any adapter needs,
/// so a server's push cannot make the service run the tool without end.
inline constexpr size_t kMaxTunnelDns = 8;

/// "--verb 3" when the profile asks for less (or says nothing): the push
/// reply is logged from that level on.
std::vector<std::string> openvpnVerbosityOptions(const OpenVPNProfile& profile);

}  // namespace korvald::tunnel::openvpn
