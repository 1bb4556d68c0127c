#pragma once
// Where the sing-box executable comes from.
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "tunnel/server_config.h"

namespace korvald::tunnel::singbox {

/// True when `fileName` is named like an engine: its lower-cased form begins
/// with "singbox-core" or "sing-box".
bool isEngineName(std::string_view fileName);

/// The sing-box executable, first match wins: the caller's `SingboxBinary`
/// and the service's configured path (each only when named like an engine
/// and not the service's own executable; a warning when it is given but
/// unusable), an entry of the service's own folder named like an engine (in
/// ascending name order, never the service itself), "sing-box" on the
/// search path, the well-known install locations, else the bare name
/// "sing-box". Only executable regular files are taken. `params` may be null.
std::string getSingboxPath(const logging::Logger& log, const std::string& configuredBinary,
                           const ServerConfig* params);

}  // namespace korvald::tunnel::singbox
