#pragma once
// The network reset: the user's last resort when a tunnel left the network
// broken. The service is asked to drop the tunnel by force; then the tunnel
// programs are ended by name, the system proxy is switched off, the tunnel
// adapter is switched off and DNS is restored, with a full DNS and DHCP
// reset when the service did not confirm the disconnect.
#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace quillon::commands::system {

/// `reset_network` (no arguments): runs the reset and always answers
/// "Network reset complete". Each step's outcome is logged (info level,
/// logger "quillon_desktop::commands::system::sys_impl"); no step has a
/// time limit, so it waits as long as the service and each program take.
platform::Result<nlohmann::json> reset_network(const nlohmann::json& args);

}  // namespace quillon::commands::system
