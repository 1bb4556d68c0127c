/*
 * Sends the page's sing-box commands to the service. Connect and disconnect go through
 * send_connect and send_disconnect, then read the status with fetch_singbox_status, so the caller
 * gets the service's state after the change rather than the raw reply. Traffic figures are
 * formatted up to MB/s.
 */
#include "singbox_commands.h"

#include "daemon/proto/daemon.pb.h"
#include "format_speed.h"
#include "status_mappers.h"

namespace quillon::commands {

platform::Result<SingBoxStatus> singbox_connect(const std::string& config_json,
                                                const std::optional<std::string>& protocol,
                                                const std::optional<std::string>& /*vpn_mode*/,
                                                const SingBoxManager& manager) {
  auto sent = send_connect([&] {
    korvald::ConnectRequest request;
    request.set_server_id("singbox");
    request.set_protocol(static_cast<korvald::Protocol>(singbox_protocol_number(protocol)));
    request.set_raw_config(config_json);
    request.set_singbox_binary(manager.binary_path());
    return request;
  });
  // A failed send returns its error straight away, and no status is read.
  if (!sent) return sent.error();
  return fetch_singbox_status();
}

platform::Result<SingBoxStatus> singbox_status() { return fetch_singbox_status(); }

platform::Result<SingBoxStatus> singbox_disconnect() {
  if (auto sent = send_disconnect("gRPC Disconnect failed: "); !sent) return sent.error();
  return fetch_singbox_status();
}

platform::Result<SingBoxTraffic> singbox_traffic_stats() { return fetch_singbox_traffic(format_speed_up_to_mb); }

}  // namespace quillon::commands
