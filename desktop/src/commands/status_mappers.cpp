/*
 * Reads the service's status through shared_status_read and maps each reply into a record, and
 * sends connect and disconnect requests over a connection of their own from connect_service. Every
 * reader goes through read_status. A connection failure passes through unchanged. A failed call
 * becomes an error made of the given prefix plus the status text. Only a successful reply reaches
 * the mapper, and the mapper's record is the result.
 */
#include "status_mappers.h"

#include "format_speed.h"
#include "service_client.h"

namespace quillon::commands {
namespace {

template <class Record, class Map>
platform::Result<Record> read_status(const char* prefix, Map map) {
  auto reply = shared_status_read();
  if (!reply) return reply.error();
  if (!reply->ok()) return platform::Error(prefix + status_text(reply->status()));
  return map(reply->value());
}

constexpr const char* kGetStatusFailed = "gRPC GetStatus failed: ";

}  // namespace

platform::Result<SingBoxStatus> fetch_singbox_status() {
  return read_status<SingBoxStatus>(kGetStatusFailed, singbox_status_from);
}

platform::Result<OvpnStatus> fetch_ovpn_status() {
  return read_status<OvpnStatus>(kGetStatusFailed, ovpn_status_from);
}

platform::Result<VpnConnectionStatus> fetch_vpn_status() {
  return read_status<VpnConnectionStatus>(kGetStatusFailed, vpn_status_from);
}

platform::Result<SingBoxTraffic> fetch_singbox_traffic(RateFormatter format) {
  return read_status<SingBoxTraffic>(
      kGetStatusFailed, [format](const korvald::StatusResponse& reply) { return singbox_traffic_from(reply, format); });
}

platform::Result<SingBoxReading> query_singbox_reading() {
  // The empty prefix makes a failed call's error the status text alone, and the traffic texts here
  // always come from format_speed.
  return read_status<SingBoxReading>("", [](const korvald::StatusResponse& reply) {
    return SingBoxReading{singbox_status_from(reply), singbox_traffic_from(reply, format_speed)};
  });
}

}  // namespace quillon::commands

namespace quillon::commands {

platform::Status send_connect(const std::function<korvald::ConnectRequest()>& build) {
  auto client = connect_service();
  if (!client) return client.error();
  auto reply = client->connect_tunnel(build());
  if (!reply.ok()) return platform::Error("gRPC Connect failed: " + status_text(reply.status()));
  // A call that succeeded can still be refused: when the reply's success flag is false, the
  // reply's message becomes the error.
  if (!reply.value().success()) return platform::Error(reply.value().message());
  return {};
}

platform::Status send_disconnect(const char* prefix) {
  auto client = connect_service();
  if (!client) return client.error();
  auto reply = client->disconnect_tunnel(false);
  if (!reply.ok()) return platform::Error(prefix + status_text(reply.status()));
  return {};
}

}  // namespace quillon::commands
