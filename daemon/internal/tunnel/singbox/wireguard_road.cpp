// The generated WireGuard connection's own part: the engine's endpoint
// works alone on its system interface vpn0, and the service gives that
// interface what a tun inbound would have done (the routes into it, the
// server and the private ranges direct, the adapter's DNS) and reads the
// traffic from its counters.
#include "tunnel/singbox/wireguard_road.h"

#include "network/adapter_dns.h"
#include "network/address.h"
#include "network/backup.h"
#include "network/routes.h"
#include "platform/interface_table.h"
#include "platform/local_addresses.h"
#include "tunnel/singbox/singbox_config.h"
#include "tunnel/singbox/traffic_reader.h"

namespace korvald::tunnel::singbox {
namespace {

using namespace std::chrono_literals;

// The longest wait, once the engine's controller answers, for its
// endpoint's interface.
constexpr auto kInterfaceWait = 10s;

std::optional<platform::net::InterfaceCounters> findInterface(const std::string& name) {
  auto table = platform::net::interface_table();
  if (!table) return std::nullopt;
  for (const auto& row : *table) {
    if (row.name == name) return row;
  }
  return std::nullopt;
}

// Whether the machine has an IPv6 address that reaches beyond its link.
bool routableIpv6() {
  auto own = platform::net::local_addresses();
  if (!own) return true;
  for (const std::string& a : *own) {
    const bool linkLocal = a.size() > 3 && a.starts_with("fe") && std::string_view("89ab").find(a[2]) != std::string_view::npos;
    if (a.find(':') != std::string::npos && a != "::1" && !linkLocal) return true;
  }
  return false;
}

}  // namespace

bool usesWireguardRoad(const ServerConfig& cfg) { return cfg.Protocol == "wireguard" && cfg.RawSingboxConfig.empty(); }

std::vector<network::TunnelRoute> wireguardRoutes(const std::string& tunnelAddress, uint32_t interface,
                                                  const std::string& gateway) {
  std::vector<network::TunnelRoute> routes;
  if (!gateway.empty()) {
    routes.push_back({4, "10.0.0.0", "255.0.0.0", gateway, 0});
    routes.push_back({4, "192.168.0.0", "255.255.0.0", gateway, 0});
  }
  // IPv6 goes into the tunnel whether or not the tunnel has any: without an
  // IPv6 address there the machine has nothing to send it with, and
  // WireGuard drops what no peer allows, so none leaves beside the tunnel.
  routes.push_back({6, "::/1", "", "", interface});
  routes.push_back({6, "8000::/1", "", "", interface});
  routes.push_back({4, "0.0.0.0", "128.0.0.0", tunnelAddress, interface});
  routes.push_back({4, "128.0.0.0", "128.0.0.0", tunnelAddress, interface});
  return routes;
}

platform::Status WireguardRoad::routeIntoTunnel(const std::shared_ptr<platform::CancelScope>& ctx,
                                               const std::shared_ptr<platform::ChildProcess>& child,
                                               const ServerConfig& cfg, const std::string& gateway) {
  const WireguardAddresses addresses = wireguardAddresses(cfg.AssignedIP);
  if (!network::is_ipv4_literal(addresses.ipv4)) {
    return platform::Error("the tunnel has no IPv4 address: " + network::quote_text(cfg.AssignedIP));
  }
  std::optional<platform::net::InterfaceCounters> found;
  const auto deadline = std::chrono::steady_clock::now() + kInterfaceWait;
  while (!(found = findInterface(kWireguardInterfaceName)) || found->index == 0) {
    if (child->try_wait()) return platform::Error("the engine ended before its interface was up");
    if (std::chrono::steady_clock::now() >= deadline) {
      return platform::Error(std::string("the engine's interface ") + kWireguardInterfaceName + " did not appear");
    }
    if (ctx->wait_for(25ms)) return platform::Error("the caller gave up before the tunnel's interface was up");
  }

  for (const network::TunnelRoute& route : wireguardRoutes(addresses.ipv4, found->index, gateway)) {
    auto added = network::AddTunnelRoute(route);
    if (added.ok()) {
      tunnelRoutes_.push_back(route);
      continue;
    }
    // A private range the user routes already is theirs, and stays.
    if (route.family == 4 && route.interface == 0) {
      log_.warn("the private range keeps its own route", {{"destination", route.destination}, logging::err(added.error())});
      continue;
    }
    // Where IPv6 is off (the adapter refuses IPv6 routes) and the machine
    // has no IPv6 address beyond its links, no IPv6 can leave at all.
    if (route.family == 6 && !routableIpv6()) {
      log_.info("no IPv6 on this machine, IPv6 stays unrouted", {{"destination", route.destination}});
      continue;
    }
    return added.error();
  }
  log_.info("routes set into the tunnel", {{"interface", kWireguardInterfaceName}, {"index", found->index}});

  // Lookups go to the request's DNS server (the engine's default without
  // one), through the tunnel: the adapter's DNS comes first while it is up.
  // The record names the adapter before it changes, so that every clean-up,
  // the next start's after a kill included, puts it back.
  const std::vector<std::string> servers = cfg.DNS.empty() ? std::vector<std::string>{"1.1.1.1"} : cfg.DNS;
  const std::string adapter = std::to_string(found->index);
  auto recorded = network::RecordDnsAdapter(adapter);
  if (!recorded.ok()) return recorded.error();
  if (!recorded.value()) {
    return platform::Error("failed to set the tunnel's DNS servers: no connection record to name the adapter in");
  }
  if (auto set = network::SetAdapterDns(adapter, servers); !set.ok()) {
    return platform::Error::wrap("failed to set the tunnel's DNS servers", set.error());
  }
  return {};
}

void WireguardRoad::removeOwnSettings() {
  for (auto it = tunnelRoutes_.rbegin(); it != tunnelRoutes_.rend(); ++it) {
    log_.info("removing the tunnel's route", {{"destination", it->destination}});
    (void)network::RemoveTunnelRoute(*it);
  }
  tunnelRoutes_.clear();
}

uint64_t counterAdvance(uint64_t before, uint64_t now) { return now >= before ? now - before : now; }

void WireguardRoad::pollStatistics() { pollInterfaceStats(connection_.tasksScope, kWireguardInterfaceName, connection_.id); }

void WireguardRoad::pollInterfaceStats(std::shared_ptr<platform::CancelScope> scope, std::string name, uint64_t id) {
  const auto interval = timings_.interfacePollInterval;
  const double seconds = std::chrono::duration<double>(interval).count();
  // The interface came up with this connection: everything it counted
  // since is the connection's.
  uint64_t sent = 0, received = 0;
  for (;;) {
    if (auto row = findInterface(name)) {
      const uint64_t up = counterAdvance(sent, row->sent_bytes);
      const uint64_t down = counterAdvance(received, row->received_bytes);
      // Counted once the connection is up; until then the bytes wait.
      if (host_.sampleFor(id, [&](Stats& s) {
            s.UploadSpeed = static_cast<uint64_t>(static_cast<double>(up) / seconds);
            s.DownloadSpeed = static_cast<uint64_t>(static_cast<double>(down) / seconds);
            s.BytesSent += up;
            s.BytesReceived += down;
          })) {
        sent = row->sent_bytes;
        received = row->received_bytes;
      }
    }
    if (scope->wait_for(interval)) break;
  }
  host_.zeroSpeeds(id);
}

}  // namespace korvald::tunnel::singbox
