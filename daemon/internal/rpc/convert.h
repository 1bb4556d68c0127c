#pragma once
// Conversions at the RPC edge: contract messages to the tunnel manager's
// values and back.
#include <chrono>
#include <optional>

#include "config/config.h"
#include "daemon/proto/daemon.pb.h"
#include "platform/result.h"
#include "tunnel/server_config.h"
#include "tunnel/state.h"

namespace korvald::rpc {

/// The failure of a ConnectRequest with neither raw_config nor server_config.
inline constexpr const char* kServerConfigRequired = "server configuration is required";

/// The manager's parameters for a connect request: the raw configuration
/// when raw_config is set (an OpenVPN profile for PROTOCOL_OPENVPN, else a
/// sing-box configuration), otherwise the structured server_config.
platform::Result<tunnel::ServerConfig> serverConfigFrom(const ConnectRequest& request);

/// Whether a statistics time is set (not the zero time).
bool isSet(std::chrono::system_clock::time_point t);

/// Seconds and nanoseconds of `t` since 1970-01-01T00:00:00Z.
void setTimestamp(google::protobuf::Timestamp* out, std::chrono::system_clock::time_point t);

/// Byte counters and speeds; the packet counters stay 0.
void fillTraffic(TrafficStats* out, const tunnel::Stats& stats);

/// The reply of GetStatus from three separate reads of the manager.
StatusResponse statusResponseFrom(const tunnel::Stats& stats, tunnel::State state,
                                  const std::optional<tunnel::ServerConfig>& server);

/// One element of the status stream.
StatusUpdate statusUpdateFrom(const tunnel::StatusEvent& event);

/// The reply of GetConfig from the loaded configuration.
GetConfigResponse configResponseFrom(const config::Config& cfg);

}  // namespace korvald::rpc
