#pragma once
// The generic VPN commands and the built-in server list.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "records.h"
#include "singbox.h"

namespace quillon::commands {

/// The service's status as VpnConnectionStatus.
platform::Result<VpnConnectionStatus> vpn_status();
/// ConnectTunnel with the server id, the protocol number (0 unless an exact
/// name) and the sing-box path, without any configuration; then the status.
platform::Result<VpnConnectionStatus> vpn_connect(const std::string& server_id,
                                                  const std::optional<std::string>& protocol,
                                                  const SingBoxManager& singbox_manager);
/// DisconnectTunnel (force false), reply unread, then the status.
platform::Result<VpnConnectionStatus> vpn_disconnect();
/// The three built-in servers.
std::vector<VpnServer> vpn_list_servers();
/// One reachable PingResult per id with a simulated latency; without ids
/// the three built-in ids.
std::vector<PingResult> vpn_ping_servers(const std::optional<std::vector<std::string>>& server_ids);

/// The simulated latency for a clock's nanoseconds past the second:
/// one 32-bit xorshift step (13, 17, 5), modulo 200, plus 15.
int32_t simulated_latency(uint32_t nanos);
/// simulated_latency of the clock `now`; a time before 1970 counts as 0.
int32_t simulate_ping(std::chrono::system_clock::time_point now);

}  // namespace quillon::commands
