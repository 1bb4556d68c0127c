#pragma once
// The default IPv4 gateway, the host route that keeps the tunnel server
// reachable outside the tunnel, and the routes a tunnel adapter of the
// service's own gets.
#include <cstdint>
#include <string>

#include <vector>

#include "network/network_backup.h"
#include "platform/result.h"

namespace korvald::network {

/// The PowerShell script that prints the next hop of the first IPv4 default
/// route.
extern const char* const kDefaultGatewayScript;

/// The default IPv4 gateway, or "no default gateway found on Windows" when
/// there is none or only an on-link one (0.0.0.0).
platform::Result<std::string> GetDefaultGateway();

/// Adds `route add SERVER mask 255.255.255.255 GATEWAY`. Both must be IPv4
/// address literals; anything else is refused before anything runs.
platform::Status AddHostRoute(const std::string& server, const std::string& gateway);

/// Runs `route delete SERVER mask 255.255.255.255 GATEWAY`, the route that
/// AddHostRoute added and no other; the tool's outcome is ignored. Only a
/// server or gateway that is not an IPv4 address literal gives an error (and
/// nothing runs).
platform::Status RemoveHostRoute(const std::string& server, const std::string& gateway);

/// The half-default routes of `route print -4`, with their gateways. An
/// on-link route counts with its interface address as the gateway, as
/// `route delete` takes it.
platform::Result<std::vector<HalfRoute>> ListHalfDefaultRoutes();

/// The half-default routes in `routes` that `before` does not hold.
std::vector<HalfRoute> RoutesAddedSince(const std::vector<HalfRoute>& before, const std::vector<HalfRoute>& routes);

/// Runs `route delete DESTINATION mask 128.0.0.0 GATEWAY`; the tool's
/// outcome is ignored. A route whose values are not those of a half-default
/// route is refused (and nothing runs).
platform::Status RemoveHalfDefaultRoute(const HalfRoute& route);

/// A route the service adds for a tunnel and removes again. IPv4:
/// `route add DESTINATION mask MASK GATEWAY [IF INTERFACE]`, removed by
/// `route delete DESTINATION mask MASK GATEWAY`; a gateway that is the
/// adapter's own address makes the route on-link, as `route print` then
/// shows it. IPv6 (`destination` a prefix "ADDRESS/LENGTH", no mask or
/// gateway): `netsh interface ipv6 add route prefix=DESTINATION
/// interface=INTERFACE store=active`, removed by the same with "delete".
struct TunnelRoute {
  int family = 4;
  std::string destination;
  std::string mask;
  std::string gateway;
  /// The interface index; 0 (IPv4 only) leaves it to the gateway.
  uint32_t interface = 0;

  bool operator==(const TunnelRoute&) const = default;
};

/// Adds `route`. Every value must be a literal of its kind (IPv4 address,
/// contiguous IPv4 mask, IPv6 prefix, interface index); anything else is
/// refused before anything runs. The tool's failure (a route already there
/// among them) is an error.
platform::Status AddTunnelRoute(const TunnelRoute& route);

/// Removes `route`, checked as AddTunnelRoute checks it; the tool's outcome
/// is ignored (a route that went with its adapter is no failure).
platform::Status RemoveTunnelRoute(const TunnelRoute& route);

}  // namespace korvald::network
