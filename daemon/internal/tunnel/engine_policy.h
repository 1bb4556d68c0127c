#pragma once
// What the service allows the engines it starts, whichever the road.
#include <memory>
#include <string>
#include <vector>

#include "platform/leak_block.h"

namespace korvald::tunnel {

/// What the service allows a configuration or profile it hands to an engine.
struct EnginePolicy {
  /// Web origins whose pages may read the controller's answers.
  std::vector<std::string> controllerOrigins;
  /// The service's own data folder; an engine cache file may live only there.
  std::string serviceFolder;
  /// The machine's own addresses, refused as destinations like loopback.
  std::vector<std::string> ownAddresses;
  /// The engine's cache file for the account that asked for this
  /// connection, in the service folder; empty: the engine keeps none.
  std::string cacheFile;
  /// Whether a configuration or profile naming this machine as a literal
  /// target is refused (see refuseLocalTargets). Off only for the tests
  /// whose servers run on loopback outside a namespace of their own.
  bool localTargetsRefused = true;
  /// The block that holds IPv6 beside the tunnel while a connection is
  /// set up, up or set up again (tunnel/ipv6_hold.h); none: nothing is
  /// held (tests whose engines run on this machine's own network).
  std::shared_ptr<platform::leak::Guard> leakGuard;
};

}  // namespace korvald::tunnel
