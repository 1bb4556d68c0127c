#pragma once
// The kernel mode (STAND_IN_KERNEL=1): the route and adapter DNS commands
// the programs give the Windows tools are applied to the kernel of the
// network namespace the tool runs in, so tests see real routing and real
// lookups. A Windows interface index is the Linux ifindex, an interface name
// the link name.
//
// Understood (keywords case-insensitive, as on Windows):
//   route [-4|-6] add DEST [mask M] GATEWAY [METRIC n] [IF n]
//   route [-4|-6] delete DEST [mask M] [GATEWAY] [METRIC n] [IF n]
//       DEST is an IPv4 address with its mask (255.255.255.255 when absent)
//       or an IPv6 prefix ADDR/LEN (ADDR alone: /128). A gateway of 0.0.0.0
//       or ::, or one of the interface's own addresses, is on-link. delete
//       removes every route that matches what it names.
//   powershell … -Command "Get-NetRoute -DestinationPrefix 0.0.0.0/0
//       -AddressFamily IPv4 …" (the default-gateway query)
//       the next hop of the first IPv4 default route, nothing without one
//   route print -4 (or route -4 print)
//       the main IPv4 table in Windows' layout; an on-link route shows
//       "On-link" and its interface's first IPv4 address.
//   netsh interface ipv4|ipv6 add|delete route prefix=P/LEN interface=I
//       [nexthop=GATEWAY] [metric=n] [store=active]
//   netsh interface ipv4|ipv6 set dnsservers name=I source=static
//       address=A [register=none|primary|both] [validate=yes|no]
//   netsh interface ipv4|ipv6 set dnsservers name=I source=dhcp
//   netsh interface ipv4|ipv6 add dnsservers name=I address=A [index=N]
//       [validate=yes|no]
//   netsh interface ipv4|ipv6 delete dnsservers name=I address=A|all
//       [validate=yes|no]
// I is an interface name or index. Routes go to the kernel through
// /usr/sbin/ip; the adapter DNS servers go to the namespace's resolver file
// (below). Any other run is left to the other modes.
//
// The resolver file is /etc/netns/NAME/resolv.conf of the namespace, the
// one `ip netns exec NAME` mounts over /etc/resolv.conf, so a process that
// only entered the namespace changes the same file. While some interface has
// static DNS servers the file lists exactly those (in the order the
// interfaces were given them), with the other lines of the file as it was; a
// comment line in it keeps that earlier file, which comes back byte for byte
// once the last interface is set back to DHCP.
//
// The mode refuses to act (a message on stderr, status 2) unless the process
// is in a network namespace that `ip netns` names (/run/netns/NAME) and that
// is not this machine's (the initial namespace, or process 1's where it can
// be seen), and the namespace has a resolver file of its own (a plain file,
// no link, not this machine's /etc/resolv.conf), so it can never change this
// machine.
#include <optional>
#include <string>
#include <vector>

namespace stand_ins::windows_tool {

/// The environment variable that turns the mode on ("1").
inline constexpr const char* kKernelModeVariable = "STAND_IN_KERNEL";

/// Runs `tool` with `args` against the namespace's kernel and resolver; the
/// exit status, or nothing for a run the mode leaves alone.
std::optional<int> kernel_answer(const std::string& tool, const std::vector<std::string>& args);

}  // namespace stand_ins::windows_tool
