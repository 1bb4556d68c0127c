#pragma once
// The engine's local controller: the service gives every configuration a
// controller address on loopback with a secret of its own, and keeps the
// engine's connections away from this machine.
#include <memory>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "platform/result.h"
#include "tunnel/engine_policy.h"

namespace korvald::tunnel::singbox {

/// Controller port when no free loopback port is found.
inline constexpr int kFallbackControllerPort = 9090;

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

}  // namespace korvald::tunnel::singbox
