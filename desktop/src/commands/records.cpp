/*
 * Converts the service's StatusResponse into desktop status records, and those records into JSON.
 * State numbers pass through desktop_state_index to a position in either the lower-case or the
 * capitalised state texts. Protocol numbers and names are translated in both directions through
 * kProtocolNames. Each to_json writes every field of its record and writes null where an optional
 * value is absent.
 */
#include "records.h"

#include <array>

#include "daemon/proto/daemon.pb.h"

namespace quillon::commands {
namespace {

// Indexed by the service's connection state number. Each entry is a position in kLowerStates and
// kCapitalStates, so every entry must stay below their size of 5.
constexpr std::array<uint8_t, 8> kStateBytes{0, 0, 1, 2, 3, 1, 4, 0};
constexpr std::array<std::string_view, 5> kLowerStates{"disconnected", "connecting", "connected",
                                                       "disconnecting", "error"};
constexpr std::array<std::string_view, 5> kCapitalStates{"Disconnected", "Connecting", "Connected",
                                                         "Disconnecting", "Error"};
// A name's position in this array is its protocol number, for protocol_name and exact_protocol
// alike.
constexpr std::array<std::string_view, 6> kProtocolNames{"", "wireguard", "vless_reality",
                                                         "trojan", "openvpn", "hysteria2"};

// Matches exactly and is case-sensitive. The search starts at 1, so entry 0 is never returned. For
// example, "openvpn" gives 4, while "OpenVPN" or an absent name gives nullopt and the caller picks
// its own default.
std::optional<int32_t> exact_protocol(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  for (size_t i = 1; i < kProtocolNames.size(); ++i) {
    if (*name == kProtocolNames[i]) return static_cast<int32_t>(i);
  }
  return std::nullopt;
}

template <class T>
Json optional_json(const std::optional<T>& value) {
  // An absent value becomes JSON null, so the key is always present in the object.
  return value ? Json(*value) : Json(nullptr);
}

// The service never reports a time before 1970; a negative value is shown as
// unknown rather than wrapped into a huge unsigned number.
std::optional<uint64_t> unsigned_seconds(const korvald::StatusResponse& reply) {
  // A reply without a timestamp also gives nullopt.
  if (!reply.has_connected_since() || reply.connected_since().seconds() < 0) return std::nullopt;
  return static_cast<uint64_t>(reply.connected_since().seconds());
}

}  // namespace

std::string json_text(const Json& value) {
  // Dumps compactly with indent -1. The replace handler substitutes invalid UTF-8 in strings
  // instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

uint8_t desktop_state_index(int32_t connection_state) {
  // Casting to unsigned turns negative states into huge numbers, so one bound check covers both
  // ends. For example, -1 becomes 4294967295 and maps to 0, and 9 also maps to 0.
  auto n = static_cast<uint32_t>(connection_state);
  return n < kStateBytes.size() ? kStateBytes[n] : 0;
}

// The enum value is used directly as the array position. SingBoxState takes the lower-case texts
// and OvpnState takes the capitalised ones.
std::string_view state_text(SingBoxState state) { return kLowerStates[static_cast<size_t>(state)]; }
std::string_view state_text(OvpnState state) { return kCapitalStates[static_cast<size_t>(state)]; }

std::string_view protocol_name(int32_t protocol) {
  // Uses the same unsigned cast as desktop_state_index. An out-of-range number gives an empty
  // view.
  auto n = static_cast<uint32_t>(protocol);
  return n < kProtocolNames.size() ? kProtocolNames[n] : std::string_view();
}

int32_t singbox_protocol_number(const std::optional<std::string>& name) {
  // An unknown or absent name falls back to VLESS Reality.
  return exact_protocol(name).value_or(korvald::PROTOCOL_VLESS_REALITY);
}

int32_t vpn_protocol_number(const std::optional<std::string>& name) {
  // An unknown or absent name falls back to the unspecified protocol.
  return exact_protocol(name).value_or(korvald::PROTOCOL_UNSPECIFIED);
}

Json to_json(const SingBoxStatus& r) {
  Json j = Json::object();
  j["state"] = state_text(r.state);
  j["server_ip"] = r.server_ip;
  j["protocol"] = r.protocol;
  j["connected_since"] = optional_json(r.connected_since);
  j["error_message"] = optional_json(r.error_message);
  j["vpn_mode"] = r.vpn_mode;
  return j;
}

Json to_json(const SingBoxTraffic& r) {
  Json j = Json::object();
  j["upload_speed"] = r.upload_speed;
  j["download_speed"] = r.download_speed;
  j["total_upload"] = r.total_upload;
  j["total_download"] = r.total_download;
  j["upload_display"] = r.upload_display;
  j["download_display"] = r.download_display;
  return j;
}

Json to_json(const OvpnTraffic& r) {
  Json j = Json::object();
  j["bytes_sent"] = r.bytes_sent;
  j["bytes_received"] = r.bytes_received;
  return j;
}

Json to_json(const OvpnStatus& r) {
  Json j = Json::object();
  j["state"] = state_text(r.state);
  j["assigned_ip"] = r.assigned_ip;
  j["remote_ip"] = r.remote_ip;
  j["traffic"] = to_json(r.traffic);
  j["connected_since"] = optional_json(r.connected_since);
  j["error_message"] = optional_json(r.error_message);
  return j;
}

Json to_json(const OvpnStoredProfile& r) {
  Json j = Json::object();
  j["filename"] = r.filename;
  j["remote_ip"] = r.remote_ip;
  j["remote_port"] = r.remote_port;
  j["path"] = r.path;
  return j;
}

Json to_json(const VpnConnectionStatus& r) {
  Json j = Json::object();
  j["state"] = r.state;
  j["server_id"] = r.server_id;
  j["server_name"] = r.server_name;
  j["server_ip"] = r.server_ip;
  j["protocol"] = r.protocol;
  j["assigned_ip"] = r.assigned_ip;
  j["public_ip"] = r.public_ip;
  j["latency_ms"] = r.latency_ms;
  j["upload_speed"] = r.upload_speed;
  j["download_speed"] = r.download_speed;
  j["total_sent"] = r.total_sent;
  j["total_received"] = r.total_received;
  j["connected_since"] = optional_json(r.connected_since);
  j["kill_switch_active"] = r.kill_switch_active;
  return j;
}

Json to_json(const VpnServer& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["country"] = r.country;
  j["city"] = r.city;
  j["ip_address"] = r.ip_address;
  j["latency_ms"] = r.latency_ms;
  j["load_percent"] = r.load_percent;
  j["premium"] = r.premium;
  j["protocols"] = r.protocols;
  return j;
}

Json to_json(const PingResult& r) {
  Json j = Json::object();
  j["server_id"] = r.server_id;
  j["latency_ms"] = r.latency_ms;
  j["reachable"] = r.reachable;
  return j;
}

SingBoxStatus singbox_status_from(const korvald::StatusResponse& reply) {
  SingBoxStatus s;
  s.state = static_cast<SingBoxState>(desktop_state_index(reply.state()));
  s.server_ip = reply.server_ip();
  s.protocol = protocol_name(reply.active_protocol());
  s.connected_since = unsigned_seconds(reply);
  // This mapping never carries an error message, and the mode is always "tun".
  s.error_message = std::nullopt;
  s.vpn_mode = "tun";
  return s;
}

OvpnStatus ovpn_status_from(const korvald::StatusResponse& reply) {
  OvpnStatus s;
  s.state = static_cast<OvpnState>(desktop_state_index(reply.state()));
  s.assigned_ip = reply.assigned_ip();
  s.remote_ip = reply.server_ip();
  // Without traffic in the reply, both counters keep the record's defaults.
  if (reply.has_traffic()) {
    s.traffic.bytes_sent = reply.traffic().bytes_sent();
    s.traffic.bytes_received = reply.traffic().bytes_received();
  }
  s.connected_since = unsigned_seconds(reply);
  return s;
}

VpnConnectionStatus vpn_status_from(const korvald::StatusResponse& reply) {
  VpnConnectionStatus s;
  // The state is given as text, using the lower-case names through SingBoxState.
  s.state = state_text(static_cast<SingBoxState>(desktop_state_index(reply.state())));
  s.server_id = reply.server_id();
  s.server_name = reply.server_name();
  s.server_ip = reply.server_ip();
  s.protocol = protocol_name(reply.active_protocol());
  s.assigned_ip = reply.assigned_ip();
  s.public_ip = reply.public_ip();
  s.latency_ms = reply.latency_ms();
  if (reply.has_traffic()) {
    s.upload_speed = reply.traffic().upload_speed();
    s.download_speed = reply.traffic().download_speed();
    s.total_sent = reply.traffic().bytes_sent();
    s.total_received = reply.traffic().bytes_received();
  }
  // The seconds go out as decimal text, for example 42 becomes "42", without the negative check in
  // unsigned_seconds.
  if (reply.has_connected_since()) s.connected_since = std::to_string(reply.connected_since().seconds());
  s.kill_switch_active = reply.kill_switch_active();
  return s;
}

SingBoxTraffic singbox_traffic_from(const korvald::StatusResponse& reply, RateFormatter format) {
  SingBoxTraffic t;
  // Without traffic, the default record is returned and the formatter is never called.
  if (!reply.has_traffic()) return t;
  const auto& stats = reply.traffic();
  t.upload_speed = stats.upload_speed();
  t.download_speed = stats.download_speed();
  t.total_upload = stats.bytes_sent();
  t.total_download = stats.bytes_received();
  // The display texts come from the caller's formatter applied to the two speeds. The totals are
  // left unformatted.
  t.upload_display = format(t.upload_speed);
  t.download_display = format(t.download_speed);
  return t;
}

}  // namespace quillon::commands
