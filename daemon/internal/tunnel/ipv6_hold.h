#pragma once
// The IPv6 block of a connection (platform/leak_block.h): in force from
// before its engine starts until its clean-up, through connecting,
// connected and every reconnect, so that no IPv6 packet leaves beside the
// tunnel before the engine's routes are in place or while it sets them up
// again. It lets through the tunnel adapters the road names or learns and
// the VPN servers' IPv6 addresses.
#include <memory>
#include <mutex>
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
  /// held; without a guard nothing is held (a manager that runs no engine
  /// on a network of its own).
  platform::Status hold(const std::shared_ptr<platform::leak::Guard>& guard, platform::leak::Allowed allowed,
                        const logging::Logger& log);
  /// Lets the tunnel adapter the connection record names through as well
  /// (the adapter the engine opened, learned once it has connected); an
  /// adapter name the block does not take stays held, with a warning.
  void letRecordedAdapterThrough(const logging::Logger& log);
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
platform::leak::Allowed openvpnIPv6Allowed(const OpenVPNProfile& profile, const std::string& server);

/// The same for the engine configuration `config` that sing-box reads: its
/// tun inbounds' and its system-interface endpoints' interface names, and
/// the IPv6 addresses of the request's server, of its outbounds' and
/// endpoints' servers and of their peers.
platform::leak::Allowed singboxIPv6Allowed(const std::string& config, const std::string& server);

}  // namespace korvald::tunnel
