/*
 * Implements the VPN commands. Status, connect and disconnect each talk to the service and then
 * read its status back, while the server list is fixed in code with addresses taken from build
 * settings. Ping measurement validates its two lists, admits one call at a time, parses each
 * address and hands the targets to time_answers with the concurrency limit.
 */
#include "vpn.h"

#include <algorithm>
#include <mutex>

#include "daemon/proto/daemon.pb.h"
#include "status_mappers.h"
#include "tcp_answer.h"

#ifndef QUILLON_SERVER_IP_HK
#error "QUILLON_SERVER_IP_HK is a build setting"
#endif

namespace quillon::commands {

platform::Result<VpnConnectionStatus> vpn_status() { return fetch_vpn_status(); }

platform::Result<VpnConnectionStatus> vpn_connect(const std::string& server_id,
                                                  const std::optional<std::string>& protocol,
                                                  const SingBoxManager& singbox_manager) {
  // The request is built in a lambda handed to send_connect; a failed send returns its error
  // without asking for status.
  auto sent = send_connect([&] {
    korvald::ConnectRequest request;
    request.set_server_id(server_id);
    request.set_protocol(static_cast<korvald::Protocol>(vpn_protocol_number(protocol)));
    request.set_singbox_binary(singbox_manager.binary_path());
    return request;
  });
  if (!sent) return sent.error();
  return fetch_vpn_status();
}

platform::Result<VpnConnectionStatus> vpn_disconnect() {
  if (auto sent = send_disconnect("gRPC Disconnect failed: "); !sent) return sent.error();
  return fetch_vpn_status();
}

std::vector<VpnServer> vpn_list_servers() {
  return {
      {"edge-hk-1", "Hong Kong - Primary", "HK", "Hong Kong", QUILLON_SERVER_IP_HK, 42, 35.0, false,
       {"vless_reality", "wireguard", "openvpn"}},
      {"edge-sg-1", "Singapore - Primary", "SG", "Singapore", QUILLON_SERVER_IP_SG, 68, 55.0, false,
       {"vless_reality", "wireguard", "trojan", "openvpn"}},
      {"edge-jp-1", "Japan - Tokyo", "JP", "Tokyo", QUILLON_SERVER_IP_JP, 85, 40.0, false,
       {"vless_reality", "wireguard", "openvpn"}},
  };
}

platform::Result<std::vector<PingResult>> vpn_ping_servers(const std::optional<std::vector<std::string>>& server_ids,
                                                           const std::optional<std::vector<std::string>>& addresses,
                                                           std::chrono::milliseconds limit) {
  static const std::vector<std::string> kDefaultIds{"edge-hk-1", "edge-sg-1", "edge-jp-1"};
  // Without ids, the three built-in ids are used, in the same order as vpn_list_servers gives its
  // servers.
  const std::vector<std::string>& ids = server_ids ? *server_ids : kDefaultIds;
  if (ids.size() > kMostPingedServers) {
    return platform::Error("vpn_ping_servers measures at most " + std::to_string(kMostPingedServers) + " servers");
  }
  if (addresses && addresses->size() != ids.size()) {
    return platform::Error("vpn_ping_servers needs one address for each server id");
  }
  // One measurement at a time: a call while one runs is turned away, so
  // calls cannot pile up connection attempts and look-ups.
  static std::mutex measuring;
  std::unique_lock<std::mutex> only(measuring, std::try_to_lock);
  if (!only.owns_lock()) return platform::Error("vpn_ping_servers is measuring already; try again when it has ended");
  // Every target starts empty, so with no addresses no server is asked and every result comes back
  // unreachable with latency 0; an address that parse_answer_target refuses also stays empty.
  std::vector<std::optional<AnswerTarget>> targets(ids.size());
  if (addresses) std::transform(addresses->begin(), addresses->end(), targets.begin(), parse_answer_target);
  auto times = time_answers(targets, limit, kPingsAtOnce);
  std::vector<PingResult> out;
  // Relies on time_answers giving one entry per target, in the same order, so that ids[i] pairs
  // with times[i].
  for (size_t i = 0; i < ids.size(); ++i) out.push_back({ids[i], times[i].value_or(0), times[i].has_value()});
  return out;
}

}  // namespace quillon::commands
