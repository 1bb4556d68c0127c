#pragma once
// The sing-box commands: the page's main road to the service.
#include <optional>
#include <string>

#include "platform/result.h"
#include "records.h"
#include "singbox.h"

namespace quillon::commands {

/// ConnectTunnel with server id "singbox", the protocol number, the
/// configuration text unchanged and the manager's executable path; on
/// success the status read right after. `vpn_mode` is accepted and unused.
platform::Result<SingBoxStatus> singbox_connect(const std::string& config_json,
                                                const std::optional<std::string>& protocol,
                                                const std::optional<std::string>& vpn_mode,
                                                const SingBoxManager& manager);
/// The service's status.
platform::Result<SingBoxStatus> singbox_status();
/// DisconnectTunnel (force false), reply unread, then the status.
platform::Result<SingBoxStatus> singbox_disconnect();
/// The service's traffic figures with display texts up to MB/s.
platform::Result<SingBoxTraffic> singbox_traffic_stats();

}  // namespace quillon::commands
