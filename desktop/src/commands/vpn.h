#pragma once
// The generic VPN commands and the built-in server list.
#include <chrono>
#include <cstddef>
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
/// Most servers one Ping All measures.
inline constexpr size_t kMostPingedServers = 256;
/// How long a server may take to answer before it counts as not reachable.
inline constexpr std::chrono::milliseconds kPingLimit{3000};
/// Servers asked at the same time.
inline constexpr size_t kPingsAtOnce = 8;

/// One PingResult per id, in order (without ids the three built-in ids):
/// reachable with the measured time when the id's address answered a TCP
/// connection attempt within the limit (see tcp_answer.h), else not
/// reachable with latency 0. `addresses` gives one address text per id
/// ("host", "host:port", "[v6]:port"; port 443 when none); an id without a
/// usable address is not asked, nor one of this machine's loopback or
/// link-local addresses. Fails when the two lists differ in length, name
/// more than kMostPingedServers servers, or another call is measuring
/// (one at a time).
platform::Result<std::vector<PingResult>> vpn_ping_servers(const std::optional<std::vector<std::string>>& server_ids,
                                                           const std::optional<std::vector<std::string>>& addresses,
                                                           std::chrono::milliseconds limit = kPingLimit);

}  // namespace quillon::commands
