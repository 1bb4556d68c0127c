#pragma once
// The default IPv4 gateway and the host route that keeps the tunnel server
// reachable outside the tunnel.
#include <string>

#include "platform/result.h"

namespace korvald::network {

/// The PowerShell script that prints the next hop of the first IPv4 default
/// route.
extern const char* const kDefaultGatewayScript;

/// The default IPv4 gateway, or "no default gateway found on Windows" when
/// there is none or only an on-link one (0.0.0.0).
platform::Result<std::string> GetDefaultGateway();

/// Adds `route add SERVER mask 255.255.255.255 GATEWAY`. Both must be IPv4
/// address literals; anything else is refused before anything runs.
platform::Status AddHostRoute(const std::string& server, const std::string& gateway);

/// Runs `route delete SERVER`; the tool's outcome is ignored. Only a server
/// that is not an IPv4 address literal gives an error (and nothing runs).
platform::Status RemoveHostRoute(const std::string& server);

}  // namespace korvald::network
