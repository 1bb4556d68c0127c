#pragma once
// Where the sing-box executable comes from.
#include <string>

#include "logging/logger.h"
#include "tunnel/server_config.h"

namespace korvald::tunnel {

/// The sing-box executable, first match wins: the caller's `SingboxBinary`
/// (a warning when it is given but unusable), the service's configured path,
/// an entry of the service's own folder whose lower-cased name begins with
/// "singbox-core" or "sing-box" (in ascending name order), "sing-box" on the
/// search path, the well-known install locations, else the bare name
/// "sing-box". Only executable regular files are taken. `params` may be null.
std::string getSingboxPath(const logging::Logger& log, const std::string& configuredBinary,
                           const ServerConfig* params);

}  // namespace korvald::tunnel
