#pragma once
// The engine's local controller: the service gives every configuration a
// controller address on loopback with a secret of its own, and keeps the
// engine's connections away from this machine.
#include <memory>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "platform/leak_block.h"
#include "platform/result.h"

namespace korvald::tunnel {

/// Controller port when no free loopback port is found.
inline constexpr int kFallbackControllerPort = 9090;

/// What the service allows a configuration it hands to the engine.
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

/// The origins of the program's own pages, a setting of the build
/// (KORVALD_CONTROLLER_ORIGINS); "*" and empty entries are never included.
std::vector<std::string> controllerOrigins();

/// A fresh random controller secret (32 hexadecimal digits).
platform::Result<std::string> newControllerSecret();

/// Sets the controller of `config` to "127.0.0.1:PORT" with `secret`, which
/// every request must carry, allows only the policy's origins, turns
/// private-network access off, keeps only what a client needs (see
/// keepClientSettings), refuses literal targets on this machine (see
/// refuseLocalTargets) and destinations on this machine (see
/// guardLocalDestinations), and gives a kept "cache_file" the policy's
/// path (or removes it when the policy has none). Returns the compact configuration with sorted
/// member names: the engine is never given the caller's own text. An error
/// when `config` is not a JSON object that readEngineJson reads.
platform::Result<std::string> injectController(const logging::Logger& log, const std::string& config, int port,
                                               const std::string& secret, const EnginePolicy& policy);

}  // namespace korvald::tunnel
