/*
 * Converts between the RPC messages and the tunnel and configuration types: a Connect request
 * becomes a tunnel server configuration, and tunnel stats, states, events and the daemon
 * configuration become replies. The functions keep no state, and protocol and state names go
 * through the mapping helpers.
 */
#include "convert.h"

#include "mapping.h"

namespace korvald::rpc {
namespace {

std::vector<std::string> listOf(const google::protobuf::RepeatedPtrField<std::string>& items) {
  return {items.begin(), items.end()};
}

void copyStructured(const ServerConfig& in, tunnel::ServerConfig& out) {
  // The protocol is mapped from the message's field even when no matching sub-message is present.
  out.Protocol = mapProtoProtocol(in.protocol());
  out.ServerAddress = in.address();
  out.ServerPort = in.port();
  // Every message present is copied, whatever the protocol value says.
  if (in.has_wireguard()) {
    const WireGuardConfig& wg = in.wireguard();
    out.PublicKey = wg.public_key();
    out.PrivateKey = wg.private_key();
    out.PresharedKey = wg.preshared_key();
    out.AssignedIP = wg.local_address();
    out.MTU = wg.mtu();
    out.DNS = listOf(wg.dns());
    out.Keepalive = wg.persistent_keepalive();
  }
  if (in.has_vless_reality()) {
    const VlessRealityConfig& vless = in.vless_reality();
    out.UUID = vless.uuid();
    out.Flow = vless.flow();
    out.RealityPublicKey = vless.public_key();
    out.ShortID = vless.short_id();
    out.ServerName = vless.server_name();
  }
  if (in.has_openvpn()) {
    const OpenVpnConfig& ovpn = in.openvpn();
    out.ProfileContent = ovpn.profile_content();
    out.Username = ovpn.username();
    out.Password = ovpn.password();
  }
}

}  // namespace

platform::Result<tunnel::ServerConfig> serverConfigFrom(const ConnectRequest& request) {
  tunnel::ServerConfig out;
  // Copied in every case, raw or structured.
  out.SingboxBinary = request.singbox_binary();
  // A raw config wins, and server_config is then not read at all. An openvpn protocol takes it as
  // the profile with the request's credentials; any other protocol takes it as a sing-box config.
  if (!request.raw_config().empty()) {
    out.Protocol = mapProtoProtocol(request.protocol());
    if (out.Protocol == "openvpn") {
      out.ProfileContent = request.raw_config();
      out.Username = request.username();
      out.Password = request.password();
    } else {
      out.RawSingboxConfig = request.raw_config();
    }
    return out;
  }
  // With neither a raw nor a structured config, the request is refused with kServerConfigRequired.
  if (!request.has_server_config()) return platform::Error(kServerConfigRequired);
  copyStructured(request.server_config(), out);
  return out;
}

// The epoch, a default-constructed time point, stands for unset.
bool isSet(std::chrono::system_clock::time_point t) { return t != std::chrono::system_clock::time_point{}; }

void setTimestamp(google::protobuf::Timestamp* out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = duration_cast<nanoseconds>(t.time_since_epoch());
  // floor keeps nanos non-negative for times before the epoch: -1.5 s gives seconds -2 and nanos
  // 500000000.
  auto secs = floor<seconds>(since);
  out->set_seconds(secs.count());
  out->set_nanos(static_cast<int32_t>((since - secs).count()));
}

void fillTraffic(TrafficStats* out, const tunnel::Stats& stats) {
  out->set_bytes_sent(stats.BytesSent);
  out->set_bytes_received(stats.BytesReceived);
  out->set_upload_speed(stats.UploadSpeed);
  out->set_download_speed(stats.DownloadSpeed);
}

StatusResponse statusResponseFrom(const tunnel::Stats& stats, tunnel::State state,
                                  const std::optional<tunnel::ServerConfig>& server) {
  StatusResponse reply;
  reply.set_state(mapState(state));
  fillTraffic(reply.mutable_traffic(), stats);
  if (isSet(stats.ConnectedAt)) setTimestamp(reply.mutable_connected_since(), stats.ConnectedAt);
  // Latency is copied whatever the state.
  reply.set_latency_ms(stats.LatencyMs);
  // A tunnel that is reconnecting is still the one in place.
  if (server && (state == tunnel::State::Connecting || state == tunnel::State::Connected ||
                 state == tunnel::State::Reconnecting)) {
    // server_ip and server_name both carry ServerAddress, and the interface name is fixed.
    reply.set_active_protocol(mapProtoProtocolString(server->Protocol));
    reply.set_server_ip(server->ServerAddress);
    reply.set_server_name(server->ServerAddress);
    reply.set_assigned_ip(server->AssignedIP);
    reply.set_interface_name("vpn0");
  }
  return reply;
}

StatusUpdate statusUpdateFrom(const tunnel::StatusEvent& event) {
  StatusUpdate update;
  update.set_state(mapState(event.State));
  fillTraffic(update.mutable_traffic(), event.Stats);
  // Unlike connected_since, always written: an unset event time becomes 0 seconds.
  setTimestamp(update.mutable_timestamp(), event.Timestamp);
  update.set_message(event.Message);
  update.set_latency_ms(event.Stats.LatencyMs);
  return update;
}

GetConfigResponse configResponseFrom(const config::Config& cfg) {
  GetConfigResponse reply;
  reply.set_default_protocol(mapProtoProtocolString(cfg.DefaultProtocol));
  // An absent optional list yields no entries, like an empty one.
  for (const std::string& server : cfg.DNS.Servers.value_or(std::vector<std::string>{})) reply.add_dns_servers(server);
  reply.set_kill_switch_enabled(cfg.KillSwitch);
  reply.set_auto_connect(cfg.AutoConnect);
  // MTU is narrowed to int32 by a plain cast.
  reply.set_mtu(static_cast<int32_t>(cfg.MTU));
  reply.set_log_level(cfg.LogLevel);
  reply.set_socket_path(cfg.SocketPath);
  for (const std::string& app : cfg.SplitTunnelApps.value_or(std::vector<std::string>{})) {
    reply.add_split_tunnel_apps(app);
  }
  return reply;
}

}  // namespace korvald::rpc
