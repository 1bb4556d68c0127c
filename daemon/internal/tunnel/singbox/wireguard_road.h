#pragma once
// The generated WireGuard form of the sing-box road: the engine's endpoint
// works alone on its system interface, which the service routes into.
#include <cstdint>
#include <string>
#include <vector>

#include "network/routes.h"
#include "tunnel/singbox/singbox_road.h"

namespace korvald::tunnel::singbox {

/// Whether a request takes the generated WireGuard road (the endpoint alone
/// on its system interface, routed by the service).
bool usesWireguardRoad(const ServerConfig& cfg);

/// The routes the WireGuard road gives interface `interface`, whose IPv4
/// address is `tunnelAddress`, in the order they are added: the private
/// ranges 10.0.0.0/8 and 192.168.0.0/16 via `gateway` (none without one),
/// IPv6 ::/1 and 8000::/1 into the interface, then IPv4 0.0.0.0/1 and
/// 128.0.0.0/1 into it (on-link).
std::vector<network::TunnelRoute> wireguardRoutes(const std::string& tunnelAddress, uint32_t interface,
                                                  const std::string& gateway);

class WireguardRoad final : public SingboxRoad {
 public:
  using SingboxRoad::SingboxRoad;

  /// The endpoint's own packets never pass the engine's router, whose
  /// controller would count nothing: its interface counts them.
  void pollStatistics() override;
  /// Removes the routes this road added.
  void removeOwnSettings() override;

 protected:
  /// Waits for the endpoint's interface and gives it the routes of
  /// wireguardRoutes(), each kept in tunnelRoutes_ as it is added, then the
  /// request's DNS servers (the adapter named in the connection record
  /// first). A route that cannot be added fails it, except a private range
  /// the machine routes already and IPv6 on a machine without IPv6 beyond
  /// its links.
  platform::Status routeIntoTunnel(const std::shared_ptr<platform::CancelScope>& ctx,
                                   const std::shared_ptr<platform::ChildProcess>& child, const ServerConfig& cfg,
                                   const std::string& gateway) override;

 private:
  /// Every interfacePollInterval, the traffic of interface `name` from its
  /// counters, counted while connection `id` is up; never backwards.
  void pollInterfaceStats(std::shared_ptr<platform::CancelScope> scope, std::string name, uint64_t id);

  // The routes this road added to the connection's interface, removed by
  // the next clean-up (after a crash of the service, the routing record's
  // removal of what was added takes them).
  std::vector<network::TunnelRoute> tunnelRoutes_;
};

}  // namespace korvald::tunnel::singbox
