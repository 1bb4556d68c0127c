#include "vpn.h"

#include "daemon/proto/daemon.pb.h"
#include "status_mappers.h"

#ifndef QUILLON_SERVER_IP_HK
#error "QUILLON_SERVER_IP_HK is a build setting"
#endif

namespace quillon::commands {

platform::Result<VpnConnectionStatus> vpn_status() { return fetch_vpn_status(); }

platform::Result<VpnConnectionStatus> vpn_connect(const std::string& server_id,
                                                  const std::optional<std::string>& protocol,
                                                  const SingBoxManager& singbox_manager) {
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

std::vector<PingResult> vpn_ping_servers(const std::optional<std::vector<std::string>>& server_ids) {
  static const std::vector<std::string> kDefaultIds{"edge-hk-1", "edge-sg-1", "edge-jp-1"};
  std::vector<PingResult> out;
  for (const auto& id : server_ids.value_or(kDefaultIds)) {
    out.push_back({id, simulate_ping(std::chrono::system_clock::now()), true});
  }
  return out;
}

int32_t simulated_latency(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return static_cast<int32_t>(x % 200) + 15;
}

int32_t simulate_ping(std::chrono::system_clock::time_point now) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  uint32_t nanos = since_epoch < 0 ? 0 : static_cast<uint32_t>(since_epoch % 1'000'000'000);
  return simulated_latency(nanos);
}

}  // namespace quillon::commands
