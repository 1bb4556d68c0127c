#pragma once
// The status readers: each asks GetStatus once over the connection that all
// status reads share (shared_status_read) and maps the reply into a record.
// They keep nothing of their own; any thread may call them at once.
#include "platform/result.h"
#include "records.h"

namespace quillon::commands {

/// SingBoxStatus; fails with the connection error's text or
/// "gRPC GetStatus failed: STATUS-TEXT".
platform::Result<SingBoxStatus> fetch_singbox_status();
/// OvpnStatus; failures as fetch_singbox_status.
platform::Result<OvpnStatus> fetch_ovpn_status();
/// VpnConnectionStatus; failures as fetch_singbox_status.
platform::Result<VpnConnectionStatus> fetch_vpn_status();

/// SingBoxTraffic with display texts by `format`; failures as
/// fetch_singbox_status.
platform::Result<SingBoxTraffic> fetch_singbox_traffic(RateFormatter format);

/// The status and the traffic figures of one reply.
struct SingBoxReading {
  SingBoxStatus status;
  SingBoxTraffic traffic;
};
/// The status and the traffic figures (format_speed display texts) of a
/// single GetStatus, as the traffic updater reads them once a pass; a
/// failed call gives the status text alone, with no prefix.
platform::Result<SingBoxReading> query_singbox_reading();

}  // namespace quillon::commands

#include <functional>

namespace korvald {
class ConnectRequest;
}

namespace quillon::commands {

/// The connect step of the connect commands: a fresh connection of its own
/// (never the shared status one), then the
/// request that `build` makes (built only once connected), sent with
/// ConnectTunnel. Fails with the connection error's text, "gRPC Connect
/// failed: STATUS-TEXT", or the reply's own message when `success` is false.
platform::Status send_connect(const std::function<korvald::ConnectRequest()>& build);

/// The disconnect step: DisconnectTunnel (force false) on a fresh connection
/// of its own, reply unread. Fails with the connection error's text or
/// `prefix` and the status text.
platform::Status send_disconnect(const char* prefix);

}  // namespace quillon::commands
