#pragma once
// The IPv6 block of a connection (platform/leak_block.h): in force from
// before its engine starts until its clean-up, through connecting,
// connected and every reconnect, so that no IPv6 packet leaves beside the
// tunnel before the engine's routes are in place or while it sets them up
// again. It lets through the tunnel adapters the road names or learns and
// the VPN servers' IPv6 addresses.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "logging/logger.h"
#include "platform/leak_block.h"
#include "platform/result.h"
#include "tunnel/openvpn/openvpn_profile.h"

namespace korvald::tunnel {

/// The block of the current connection, if any.
class IPv6Hold {
 public:
  /// Puts the block letting `allowed` through in force, replacing one still
  /// held; without `allowed` (a connection that carries no traffic of the
  /// machine's in a tunnel) or without a guard (a manager whose engines run
  /// on this machine's own network) nothing is held.
  platform::Status hold(const std::shared_ptr<platform::leak::Guard>& guard,
                        std::optional<platform::leak::Allowed> allowed, const logging::Logger& log);
  /// Lets `adapter` through as well (the adapter the engine opened, learned
  /// once it has connected; "" for none); an adapter name the block does
  /// not take stays held, with a warning.
  void letAdapterThrough(const std::string& adapter, const logging::Logger& log);
  /// Removes the block.
  void release(const logging::Logger& log);

 private:
  std::mutex mu_;
  std::unique_ptr<platform::leak::Block> block_;
  platform::leak::Allowed allowed_;
};

/// What an OpenVPN connection's block lets through: the adapter the profile
/// names ("dev NAME" with a plain name other than the bare "tun" and "tap"),
/// and the IPv6 addresses of the request's server and of the profile's
/// remotes (names resolved now).
platform::leak::Allowed openvpnIPv6Allowed(const openvpn::OpenVPNProfile& profile, const std::string& server);

/// The same for the engine configuration `config` that sing-box reads: its
/// tun inbounds' and its system-interface endpoints' interface names, and
/// the IPv6 addresses of the request's server, of its outbounds' and
/// endpoints' servers and of their peers. None for a configuration with
/// neither a tun inbound nor a system-interface endpoint: its proxies carry
/// what programs hand them, and everything else leaves beside them, IPv4
/// as well, whatever is held.
std::optional<platform::leak::Allowed> singboxIPv6Allowed(const std::string& config, const std::string& server);

}  // namespace korvald::tunnel
