#pragma once
// What the service allows the engines it starts, whichever the road.
#include <string>
#include <vector>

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
};

}  // namespace korvald::tunnel
