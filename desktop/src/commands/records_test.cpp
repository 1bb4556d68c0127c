/*
 * Tests the layer between the service's status reply and the desktop records: the state and
 * protocol number mappings, the JSON text of each record, the two rate formatters, the built-in
 * server list and the argument checks of the ping command. Most cases are tables checked in a
 * loop, with the input streamed into the failure message so a failing row names itself. The
 * expected JSON strings pin both key order and escaping, so any change to a record's field order
 * or to json_text shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "daemon/proto/daemon.pb.h"
#include "format_speed.h"
#include "records.h"
#include "vpn.h"

namespace quillon::commands {
namespace {

// Covers every service number from 0 to 6 plus values outside that range. Both 2 and 5 map to
// index 1, and unknown values, negatives included, fall back to 0. The two state_text calls show
// the same enum position written in lower case for sing-box and capitalised for OpenVPN.
TEST(RecordsTest, StateByteTable) {
  const std::vector<std::pair<int32_t, uint8_t>> cases{{0, 0}, {1, 0}, {2, 1}, {3, 2},   {4, 3},
                                                      {5, 1}, {6, 4}, {7, 0}, {100, 0}, {-1, 0}};
  for (auto [state, index] : cases) EXPECT_EQ(desktop_state_index(state), index) << state;
  EXPECT_EQ(state_text(SingBoxState::Disconnecting), "disconnecting");
  EXPECT_EQ(state_text(OvpnState::Disconnecting), "Disconnecting");
}

TEST(RecordsTest, ProtocolNames) {
  // 0 and any number past 5 have no name, so protocol_name gives an empty text rather than a
  // guess.
  const std::vector<std::pair<int32_t, std::string>> cases{{0, ""},       {1, "wireguard"}, {2, "vless_reality"},
                                                          {3, "trojan"}, {4, "openvpn"},   {5, "hysteria2"},
                                                          {6, ""},       {-1, ""}};
  for (const auto& [number, name] : cases) EXPECT_EQ(protocol_name(number), name) << number;
}

TEST(RecordsTest, ProtocolNumbersOfTheTwoConnectCommands) {
  struct Case {
    std::optional<std::string> name;
    int32_t singbox;
    int32_t vpn;
  };
  // Matching is exact, so a different case, a leading blank, a shorter prefix or an empty text all
  // count as unknown. Unknown falls to 2 for the sing-box command but to 0 for the generic one.
  const std::vector<Case> cases{
      {"wireguard", 1, 1}, {"vless_reality", 2, 2}, {"trojan", 3, 3},  {"openvpn", 4, 4},
      {"hysteria2", 5, 5}, {"WireGuard", 2, 0},     {" trojan", 2, 0}, {"vless", 2, 0},
      {"", 2, 0},          {std::nullopt, 2, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(singbox_protocol_number(c.name), c.singbox) << c.name.value_or("<absent>");
    EXPECT_EQ(vpn_protocol_number(c.name), c.vpn) << c.name.value_or("<absent>");
  }
}

// Sets every field of the reply. The quote in the server name and the backslash in the server IP
// exercise JSON escaping. The latency is negative, the nonzero nanoseconds are dropped by every
// record, and the upload speed of 1280 formats to a rounding tie.
korvald::StatusResponse full_reply() {
  korvald::StatusResponse r;
  r.set_state(korvald::CONNECTION_STATE_CONNECTED);
  r.set_active_protocol(korvald::PROTOCOL_TROJAN);
  r.set_server_id("srv-1");
  r.set_server_name("Server \"One\"");
  r.set_server_ip("198.51.100.7\\x");
  r.set_assigned_ip("10.8.0.2");
  r.set_interface_name("tun0");
  r.mutable_connected_since()->set_seconds(1700000000);
  r.mutable_connected_since()->set_nanos(5);
  auto* t = r.mutable_traffic();
  t->set_bytes_sent(100);
  t->set_bytes_received(200);
  t->set_packets_sent(3);
  t->set_packets_received(4);
  t->set_upload_speed(1280);
  t->set_download_speed(0);
  r.set_latency_ms(-12);
  r.set_public_ip("203.0.113.9");
  r.set_dns_server("1.1.1.1");
  r.set_kill_switch_active(true);
  return r;
}

// The same reply feeds all four mappings. The sing-box record reports vpn_mode tun and carries no
// error message, and the OpenVPN record takes the server IP as remote_ip. Only the generic record
// writes connected_since as a string and keeps the signed latency. The upload display of 1280
// bytes per second is 1.25 KB, which rounds to 1.2.
TEST(RecordsTest, MappingOfAFullReply) {
  auto reply = full_reply();
  EXPECT_EQ(json_text(to_json(singbox_status_from(reply))),
            R"({"state":"connected","server_ip":"198.51.100.7\\x","protocol":"trojan","connected_since":1700000000,)"
            R"("error_message":null,"vpn_mode":"tun"})");
  EXPECT_EQ(json_text(to_json(ovpn_status_from(reply))),
            R"({"state":"Connected","assigned_ip":"10.8.0.2","remote_ip":"198.51.100.7\\x",)"
            R"("traffic":{"bytes_sent":100,"bytes_received":200},"connected_since":1700000000,"error_message":null})");
  EXPECT_EQ(json_text(to_json(vpn_status_from(reply))),
            R"({"state":"connected","server_id":"srv-1","server_name":"Server \"One\"","server_ip":"198.51.100.7\\x",)"
            R"("protocol":"trojan","assigned_ip":"10.8.0.2","public_ip":"203.0.113.9","latency_ms":-12,)"
            R"("upload_speed":1280,"download_speed":0,"total_sent":100,"total_received":200,)"
            R"("connected_since":"1700000000","kill_switch_active":true})");
  EXPECT_EQ(json_text(to_json(singbox_traffic_from(reply, format_speed))),
            R"({"upload_speed":1280,"download_speed":0,"total_upload":100,"total_download":200,)"
            R"("upload_display":"1.2 KB/s","download_display":"0 B/s"})");
}

// A default reply has state 0 and protocol 0, so the sing-box protocol is empty rather than the
// vless_reality of SingBoxStatus{}, and vpn_mode is tun here too. With no traffic message, the
// display texts stay empty instead of reading 0 B/s.
TEST(RecordsTest, MappingOfAnEmptyReply) {
  korvald::StatusResponse reply;
  EXPECT_EQ(json_text(to_json(singbox_status_from(reply))),
            R"({"state":"disconnected","server_ip":"","protocol":"","connected_since":null,"error_message":null,"vpn_mode":"tun"})");
  EXPECT_EQ(json_text(to_json(ovpn_status_from(reply))),
            R"({"state":"Disconnected","assigned_ip":"","remote_ip":"","traffic":{"bytes_sent":0,"bytes_received":0},)"
            R"("connected_since":null,"error_message":null})");
  EXPECT_EQ(json_text(to_json(vpn_status_from(reply))),
            R"({"state":"disconnected","server_id":"","server_name":"","server_ip":"","protocol":"","assigned_ip":"",)"
            R"("public_ip":"","latency_ms":0,"upload_speed":0,"download_speed":0,"total_sent":0,"total_received":0,)"
            R"("connected_since":null,"kill_switch_active":false})");
  EXPECT_EQ(json_text(to_json(singbox_traffic_from(reply, format_speed))),
            R"({"upload_speed":0,"download_speed":0,"total_upload":0,"total_download":0,"upload_display":"","download_display":""})");
}

TEST(RecordsTest, OddStatesProtocolsAndTimes) {
  korvald::StatusResponse reply;
  reply.set_state(static_cast<korvald::ConnectionState>(5));
  reply.set_active_protocol(static_cast<korvald::Protocol>(-1));
  reply.mutable_connected_since()->set_seconds(-5);
  EXPECT_EQ(singbox_status_from(reply).state, SingBoxState::Connecting);
  EXPECT_EQ(ovpn_status_from(reply).state, OvpnState::Connecting);
  EXPECT_EQ(singbox_status_from(reply).protocol, "");
  // A negative start time keeps its sign when written as text in the generic record.
  EXPECT_EQ(vpn_status_from(reply).connected_since, "-5");
  // The unsigned records show a time before 1970 as unknown.
  EXPECT_EQ(singbox_status_from(reply).connected_since, std::nullopt);

  reply.set_state(korvald::CONNECTION_STATE_ERROR);
  // The first 17 characters are exactly {"state":"error", so the rest of the text need not be
  // restated; no error message is invented when the reply carries none.
  EXPECT_EQ(json_text(to_json(singbox_status_from(reply))).substr(0, 17), R"({"state":"error",)");
  EXPECT_EQ(singbox_status_from(reply).error_message, std::nullopt);
}

// Unlike the mapped records, a default-built struct keeps protocol vless_reality and vpn_mode
// proxy.
TEST(RecordsTest, DefaultSingBoxStatusIsTheManagersStartingValue) {
  EXPECT_EQ(json_text(to_json(SingBoxStatus{})),
            R"({"state":"disconnected","server_ip":"","protocol":"vless_reality","connected_since":null,"error_message":null,"vpn_mode":"proxy"})");
}

TEST(RecordsTest, TextsAndFloatsInJson) {
  // The file name holds a quote, a backslash, a newline and control byte 1. The path holds a 0xFF
  // byte, which is not valid UTF-8.
  OvpnStoredProfile profile{"a\"b\\c\n\x01.ovpn", "", 1194, "/p/\xff.ovpn"};
  EXPECT_EQ(json_text(to_json(profile)),
            "{\"filename\":\"a\\\"b\\\\c\\n\\u0001.ovpn\",\"remote_ip\":\"\",\"remote_port\":1194,"
            "\"path\":\"/p/\xEF\xBF\xBD.ovpn\"}");

  struct Case {
    double value;
    std::string text;
  };
  // Whole numbers keep a .0 and other values print in their shortest round-trip form. NaN and
  // infinity, which JSON cannot hold, become null.
  const std::vector<Case> cases{{35.0, "35.0"},
                                {0.1, "0.1"},
                                {12.5, "12.5"},
                                {1.0 / 3, "0.3333333333333333"},
                                {std::nan(""), "null"},
                                {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : cases) {
    VpnServer server;
    server.load_percent = c.value;
    std::string text = json_text(to_json(server));
    // Searching for the key together with its trailing comma keeps a longer number from matching.
    EXPECT_NE(text.find("\"load_percent\":" + c.text + ","), std::string::npos) << text;
  }
}

TEST(RecordsTest, BuiltInServers) {
  // Only the first server is checked as a full JSON prefix; its address is TEST_SERVER_IP_HK as
  // given.
  auto expected = std::string(R"([{"id":"edge-hk-1","name":"Hong Kong - Primary","country":"HK","city":"Hong Kong",)") +
                  R"("ip_address":")" + TEST_SERVER_IP_HK +
                  R"(","latency_ms":42,"load_percent":35.0,"premium":false,"protocols":["vless_reality","wireguard","openvpn"]},)";
  EXPECT_EQ(json_text(to_json(vpn_list_servers())).substr(0, expected.size()), expected);
  auto servers = vpn_list_servers();
  // The list holds exactly three servers, and the checks below fix their order and some of their
  // fields.
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[1].id, "edge-sg-1");
  EXPECT_EQ(servers[1].load_percent, 55.0);
  EXPECT_EQ(servers[1].protocols, (std::vector<std::string>{"vless_reality", "wireguard", "trojan", "openvpn"}));
  EXPECT_EQ(servers[2].id, "edge-jp-1");
  EXPECT_EQ(servers[2].city, "Tokyo");
}

TEST(RecordsTest, FormatSpeed) {
  // Each unit step is 1024, and below 1024 the rate is written as whole bytes with no decimal. One
  // decimal is kept, with ties going to the even digit, so 1280 (1.25) gives 1.2 and 1792 (1.75)
  // gives 1.8. A value just under the next unit, such as 1048575, rounds up to 1024.0 in the lower
  // unit instead of switching units. GB is the top unit, so the largest uint64 value prints as
  // 17179869184.0 GB/s.
  const std::vector<std::pair<uint64_t, std::string>> cases{
      {0, "0 B/s"},
      {1023, "1023 B/s"},
      {1024, "1.0 KB/s"},
      {1075, "1.0 KB/s"},  // 1.0498046875
      {1280, "1.2 KB/s"},  // 1.25, a tie: to the even digit
      {1536, "1.5 KB/s"},
      {1792, "1.8 KB/s"},  // 1.75, a tie: to the even digit
      {2304, "2.2 KB/s"},  // 2.25
      {2816, "2.8 KB/s"},  // 2.75
      {1048575, "1024.0 KB/s"},
      {1048576, "1.0 MB/s"},
      {1073741823, "1024.0 MB/s"},
      {1073741824, "1.0 GB/s"},
      {std::numeric_limits<uint64_t>::max(), "17179869184.0 GB/s"},
  };
  for (const auto& [rate, text] : cases) EXPECT_EQ(format_speed(rate), text) << rate;
}

TEST(RecordsTest, FormatSpeedWithoutGigabytes) {
  // The same rules apply with MB as the top unit, so 2147483648 bytes per second stays 2048.0
  // MB/s.
  const std::vector<std::pair<uint64_t, std::string>> cases{
      {0, "0 B/s"},         {1023, "1023 B/s"},         {1024, "1.0 KB/s"},           {1280, "1.2 KB/s"},
      {1048575, "1024.0 KB/s"}, {1048576, "1.0 MB/s"}, {2147483648, "2048.0 MB/s"},
  };
  for (const auto& [rate, text] : cases) EXPECT_EQ(format_speed_up_to_mb(rate), text) << rate;
}

TEST(RecordsTest, PingServersWithoutAddressesAsksNothing) {
  // No address for an id: nothing is measured, and nothing is made up.
  auto defaults = vpn_ping_servers(std::nullopt, std::nullopt);
  ASSERT_TRUE(defaults.ok());
  ASSERT_EQ(defaults->size(), 3u);
  EXPECT_EQ((*defaults)[0].server_id, "edge-hk-1");
  EXPECT_EQ((*defaults)[2].server_id, "edge-jp-1");
  // The duplicate id is kept as given, so three ids still get three answers in order. An empty
  // address, a host with a blank and an unclosed bracket are all unusable, so none of them is
  // measured.
  auto unusable = vpn_ping_servers(std::vector<std::string>{"x", "x", "nope"},
                                   std::vector<std::string>{"", "bad host!", "[::1"});
  ASSERT_TRUE(unusable.ok());
  ASSERT_EQ(unusable->size(), 3u);
  for (const auto* answers : {&*defaults, &*unusable}) {
    for (const auto& r : *answers) {
      EXPECT_FALSE(r.reachable) << r.server_id;
      EXPECT_EQ(r.latency_ms, 0) << r.server_id;
    }
  }
  EXPECT_EQ((*unusable)[2].server_id, "nope");
  // An empty id list gives an empty answer rather than falling back to the built-in servers.
  auto empty = vpn_ping_servers(std::vector<std::string>{}, std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(RecordsTest, PingServersRefusesListsThatDoNotPair) {
  // Two ids with one address are refused as a whole rather than partly paired.
  auto uneven = vpn_ping_servers(std::vector<std::string>{"a", "b"}, std::vector<std::string>{"127.0.0.1"});
  ASSERT_FALSE(uneven.ok());
  EXPECT_EQ(uneven.error().message(), "vpn_ping_servers needs one address for each server id");
  // One id more than kMostPingedServers is refused, and the message states that limit as 256.
  auto many = vpn_ping_servers(std::vector<std::string>(kMostPingedServers + 1, "a"), std::nullopt);
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().message(), "vpn_ping_servers measures at most 256 servers");
}

}  // namespace
}  // namespace quillon::commands
