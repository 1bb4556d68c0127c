#pragma once
// The engine's local controller: the service gives every configuration a
// controller address on loopback, open only to the program's own pages.
#include <string>
#include <vector>

#include "logging/logger.h"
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
};

/// The origins of the program's own pages, a setting of the build
/// (KORVALD_CONTROLLER_ORIGINS); "*" and empty entries are never included.
std::vector<std::string> controllerOrigins();

/// Sets the controller of `config` to "127.0.0.1:PORT", allows only the
/// policy's origins, turns private-network access off and removes the
/// settings that would let the engine write files, run programs or serve
/// content (see removeUnsafeFields). Returns the compact configuration with
/// sorted member names, or an error when it is not a readable JSON object.
platform::Result<std::string> injectController(const logging::Logger& log, const std::string& config, int port,
                                               const EnginePolicy& policy);

}  // namespace korvald::tunnel
