#pragma once
// The records that the connection commands answer, their JSON form, and the
// mapping of the service's status reply into them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvald {
class StatusResponse;
}

namespace quillon::commands {

/// JSON with keys kept in the order they were written.
using Json = nlohmann::ordered_json;

/// Compact JSON text: no blanks, standard escapes, ill-formed UTF-8 replaced.
std::string json_text(const Json& value);

/// Desktop state of a sing-box link; written in lower case.
enum class SingBoxState : uint8_t { Disconnected, Connecting, Connected, Disconnecting, Error };
/// Desktop state of an OpenVPN link; same values, written capitalised.
enum class OvpnState : uint8_t { Disconnected, Connecting, Connected, Disconnecting, Error };

/// The service's ConnectionState number as a desktop state index (0 to 4):
/// 0,1 -> 0; 2 -> 1; 3 -> 2; 4 -> 3; 5 -> 1; 6 -> 4; anything else -> 0.
uint8_t desktop_state_index(int32_t connection_state);
/// "disconnected", "connecting", "connected", "disconnecting", "error".
std::string_view state_text(SingBoxState state);
/// "Disconnected", "Connecting", "Connected", "Disconnecting", "Error".
std::string_view state_text(OvpnState state);

/// The protocol text of a Protocol number; empty for 0 and unknown numbers.
std::string_view protocol_name(int32_t protocol);
/// The Protocol number that `singbox_connect` sends: exact names only,
/// everything else (absent included) vless_reality (2).
int32_t singbox_protocol_number(const std::optional<std::string>& name);
/// The Protocol number that `vpn_connect` sends: exact names only,
/// everything else (absent included) unspecified (0).
int32_t vpn_protocol_number(const std::optional<std::string>& name);

/// Status of the sing-box road. The default is the manager's starting value.
struct SingBoxStatus {
  SingBoxState state = SingBoxState::Disconnected;
  std::string server_ip;
  std::string protocol = "vless_reality";
  std::optional<uint64_t> connected_since;
  std::optional<std::string> error_message;
  std::string vpn_mode = "proxy";
};

/// Speeds and totals of the sing-box road, with the two rate texts.
struct SingBoxTraffic {
  uint64_t upload_speed = 0;
  uint64_t download_speed = 0;
  uint64_t total_upload = 0;
  uint64_t total_download = 0;
  std::string upload_display;
  std::string download_display;
};

/// Byte counters inside OvpnStatus.
struct OvpnTraffic {
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
};

/// Status of the OpenVPN road.
struct OvpnStatus {
  OvpnState state = OvpnState::Disconnected;
  std::string assigned_ip;
  std::string remote_ip;
  OvpnTraffic traffic;
  std::optional<uint64_t> connected_since;
  std::optional<std::string> error_message;
};

/// One profile of the OpenVPN profile store.
struct OvpnStoredProfile {
  std::string filename;
  std::string remote_ip;
  uint16_t remote_port = 1194;
  std::string path;
};

/// Status of the generic road.
struct VpnConnectionStatus {
  std::string state;
  std::string server_id;
  std::string server_name;
  std::string server_ip;
  std::string protocol;
  std::string assigned_ip;
  std::string public_ip;
  int64_t latency_ms = 0;
  uint64_t upload_speed = 0;
  uint64_t download_speed = 0;
  uint64_t total_sent = 0;
  uint64_t total_received = 0;
  std::optional<std::string> connected_since;
  bool kill_switch_active = false;
};

/// One built-in server.
struct VpnServer {
  std::string id;
  std::string name;
  std::string country;
  std::string city;
  std::string ip_address;
  int32_t latency_ms = 0;
  double load_percent = 0;
  bool premium = false;
  std::vector<std::string> protocols;
};

/// One server's answer to a ping: the measured time, or not reachable.
struct PingResult {
  std::string server_id;
  int32_t latency_ms = 0;
  bool reachable = false;
};

/// The JSON form of each record: keys in declared order, all present.
Json to_json(const SingBoxStatus& r);
Json to_json(const SingBoxTraffic& r);
Json to_json(const OvpnTraffic& r);
Json to_json(const OvpnStatus& r);
Json to_json(const OvpnStoredProfile& r);
Json to_json(const VpnConnectionStatus& r);
Json to_json(const VpnServer& r);
Json to_json(const PingResult& r);

/// A list of records as a JSON array, in list order.
template <class T>
Json to_json(const std::vector<T>& list) {
  Json out = Json::array();
  for (const auto& item : list) out.push_back(to_json(item));
  return out;
}

/// A rate formatter for the traffic display texts.
using RateFormatter = std::string (*)(uint64_t bytes_per_second);

/// The service's status reply as each record.
SingBoxStatus singbox_status_from(const korvald::StatusResponse& reply);
OvpnStatus ovpn_status_from(const korvald::StatusResponse& reply);
VpnConnectionStatus vpn_status_from(const korvald::StatusResponse& reply);
/// Traffic figures of the reply; the texts come from `format` when the reply
/// carries traffic, else all zeros and empty texts.
SingBoxTraffic singbox_traffic_from(const korvald::StatusResponse& reply, RateFormatter format);

}  // namespace quillon::commands
