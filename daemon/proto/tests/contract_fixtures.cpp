/*
 * Builds one fixed message per contract type, with values at the edges of their field types, and
 * exposes each both as a typed builder and by name through make. The peer's handlers and its
 * encode and check modes compare decoded messages against these builders, so every call must
 * return the same content. ping_response and status_update take an index to build the two elements
 * of a stream, and any index other than 0 yields the second form. make gives the caller a fresh
 * heap copy, or null for a name it does not know.
 */
#include "contract_fixtures.h"

#include <functional>
#include <limits>
#include <map>

namespace korvald::testing {
namespace {

// 9 lies outside the declared Protocol numbers, which the descriptor test pins at 0 through 5.
// Proto3 enumerations keep such numbers through a parse, so both sides must carry 9 through
// encoding unchanged.
constexpr auto kUnknownProtocol = static_cast<korvald::Protocol>(9);
// The same for ConnectionState, whose declared numbers stop at 6.
constexpr auto kUnknownState = static_cast<korvald::ConnectionState>(9);

}  // namespace

korvald::ConnectRequest connect_request() {
  korvald::ConnectRequest r;
  r.set_server_id("singbox");
  // The top-level protocol is the unknown number while server_config names WireGuard, so the two
  // protocol fields differ.
  r.set_protocol(kUnknownProtocol);
  auto* sc = r.mutable_server_config();
  sc->set_protocol(korvald::PROTOCOL_WIREGUARD);
  sc->set_address("203.0.113.7");
  sc->set_port(51820);
  auto* wg = sc->mutable_wireguard();
  wg->set_private_key("priv");
  wg->set_public_key("pub");
  wg->set_preshared_key("psk");
  wg->set_endpoint("203.0.113.7:51820");
  wg->add_allowed_ips("0.0.0.0/0");
  wg->add_allowed_ips("::/0");
  wg->set_persistent_keepalive(25);
  wg->set_local_address("10.7.0.2/32");
  wg->set_mtu(1380);
  wg->add_dns("1.1.1.1");
  // An empty element of a repeated text field is still written as its own zero-length entry, so
  // the element count of two must survive the round trip.
  wg->add_dns("");
  // A negative value beside 0 and 255 exercises sign handling in the varint encoding.
  wg->set_reserved_0(-1);
  wg->set_reserved_1(0);
  wg->set_reserved_2(255);
  // Both the wireguard and openvpn sub-messages are set. The file declares no oneof, so both
  // travel together.
  auto* ovpn = sc->mutable_openvpn();
  ovpn->set_profile_content("client\ndev tun\n");
  ovpn->set_username("u");
  ovpn->set_password("p");
  r.add_dns_servers("8.8.8.8");
  r.add_dns_servers("");
  r.set_kill_switch(true);
  r.add_split_tunnel_apps("firefox.exe");
  // Non-ASCII text is stored as its UTF-8 bytes, which the other side must reproduce byte for
  // byte.
  r.add_split_tunnel_apps("caf\u00e9.exe");
  // A negative int32 is sign-extended to ten varint bytes, as the Examples test pins for this
  // field.
  r.set_mtu(-1);
  r.set_raw_config(R"({"log":{}})");
  r.set_username("user");
  r.set_password("p\u00e4ssword");
  // The raw literal keeps the backslashes and the space as written.
  r.set_singbox_binary(R"(C:\Program Files\sing-box.exe)");
  return r;
}

korvald::ConnectResponse connect_response() {
  korvald::ConnectResponse r;
  r.set_success(true);
  r.set_message("connected successfully");
  r.set_state(korvald::CONNECTION_STATE_CONNECTED);
  r.set_assigned_ip("10.7.0.2/32");
  r.set_interface_name("vpn0");
  r.set_server_id("singbox");
  r.mutable_connected_at()->set_seconds(1765785845);
  // 999999999 is the largest nanos value a Timestamp allows.
  r.mutable_connected_at()->set_nanos(999999999);
  return r;
}

korvald::DisconnectResponse disconnect_response() {
  korvald::DisconnectResponse r;
  r.set_success(true);
  r.set_message("disconnected successfully");
  r.set_state(korvald::CONNECTION_STATE_DISCONNECTED);
  // These are the extremes of both 64-bit types: uint64 max, 2^40 = 1099511627776, and int64 min.
  r.set_total_bytes_sent(std::numeric_limits<uint64_t>::max());
  r.set_total_bytes_received(uint64_t{1} << 40);
  r.set_session_duration_seconds(std::numeric_limits<int64_t>::min());
  return r;
}

korvald::StatusResponse status_response() {
  korvald::StatusResponse r;
  r.set_state(korvald::CONNECTION_STATE_ERROR);
  r.set_active_protocol(kUnknownProtocol);
  r.set_server_name("203.0.113.7");
  r.set_server_ip("203.0.113.7");
  r.set_assigned_ip("10.7.0.2");
  r.set_interface_name("vpn0");
  // A present but empty sub-message encodes as its tag plus a zero length (the "42 00" case in the
  // Examples test), which differs from leaving it absent.
  r.mutable_connected_since();  // present, with every field zero
  auto* t = r.mutable_traffic();
  t->set_bytes_sent(std::numeric_limits<uint64_t>::max());
  t->set_bytes_received(1);
  t->set_packets_received(3);
  t->set_upload_speed(1048576);
  // 1 << 63 sets only the top bit, which a signed reading on the other side would show as
  // negative.
  t->set_download_speed(uint64_t{1} << 63);
  r.set_latency_ms(-1);
  r.set_public_ip("198.51.100.1");
  r.set_dns_server("1.1.1.1");
  r.set_kill_switch_active(true);
  return r;
}

korvald::ListServersRequest list_servers_request() {
  korvald::ListServersRequest r;
  r.set_country_code("DE");
  r.set_protocol(korvald::PROTOCOL_TROJAN);
  r.set_include_load(true);
  return r;
}

korvald::ListServersResponse list_servers_response() {
  korvald::ListServersResponse r;
  auto* s = r.add_servers();
  s->set_id("de-1");
  s->set_name("Frankfurt");
  s->set_hostname("de1.example.net");
  s->set_ip_address("203.0.113.7");
  s->set_country_code("DE");
  s->set_country_name("Deutschland");
  s->set_city("Frankfurt am Main");
  s->add_supported_protocols(korvald::PROTOCOL_WIREGUARD);
  s->add_supported_protocols(korvald::PROTOCOL_VLESS_REALITY);
  // This places an unknown number inside a packed repeated enumeration. The OpenEnumerations test
  // shows C++ keeps it there.
  s->add_supported_protocols(kUnknownProtocol);
  // 12.5 is exact in binary floating point, so an exact comparison holds.
  s->set_load_percent(12.5);
  s->set_premium(true);
  s->set_latency_ms(-3);
  // The empty entry is written as a zero-length element, so the server count of two must still
  // come through.
  r.add_servers();  // an empty entry
  return r;
}

korvald::PingRequest ping_request() {
  korvald::PingRequest r;
  r.add_server_ids("de-1");
  r.add_server_ids("");
  // The count is negative and the timeout is int32 max, one value at each end of the range.
  r.set_count(-1);
  r.set_timeout_ms(std::numeric_limits<int32_t>::max());
  return r;
}

korvald::PingResponse ping_response(int index) {
  korvald::PingResponse r;
  // Any index other than 0 takes the else branch. That branch sets only latency and packet loss,
  // so id and name stay empty and reachable stays false.
  if (index == 0) {
    r.set_server_id("de-1");
    r.set_server_name("Frankfurt");
    r.set_latency_ms(42);
    r.set_reachable(true);
  } else {
    // int32 min is the most negative latency the field can carry.
    r.set_latency_ms(std::numeric_limits<int32_t>::min());
    r.set_packet_loss_percent(100);
  }
  return r;
}

korvald::SetProtocolResponse set_protocol_response() {
  korvald::SetProtocolResponse r;
  r.set_success(true);
  r.set_active_protocol(kUnknownProtocol);
  return r;
}

korvald::GetConfigResponse get_config_response() {
  korvald::GetConfigResponse r;
  r.set_default_protocol(korvald::PROTOCOL_WIREGUARD);
  r.add_dns_servers("https://1.1.1.1/dns-query");
  r.add_dns_servers("https://8.8.8.8/dns-query");
  r.set_auto_connect(true);
  r.set_mtu(1420);
  r.set_log_level("info");
  // The raw literal keeps the named-pipe path's doubled leading backslashes as written.
  r.set_socket_path(R"(\\.\pipe\korvald)");
  r.add_split_tunnel_apps("a.exe");
  return r;
}

korvald::StatusUpdate status_update(int index) {
  korvald::StatusUpdate r;
  // Index 0 yields a full update, and any other index takes the else branch with an unknown state
  // number.
  if (index == 0) {
    r.set_state(korvald::CONNECTION_STATE_CONNECTED);
    auto* t = r.mutable_traffic();
    t->set_bytes_sent(10);
    t->set_bytes_received(20);
    t->set_upload_speed(1);
    t->set_download_speed(2);
    r.mutable_timestamp()->set_seconds(1765785845);
    r.set_message("connected");
  } else {
    // A message that carries only the unknown state number encodes as "08 09", the form the
    // OpenEnumerations test parses.
    r.set_state(kUnknownState);
    r.set_latency_ms(-5);
    r.set_error_code("E_X");
  }
  return r;
}

std::unique_ptr<google::protobuf::Message> make(const std::string& name) {
  using Maker = std::function<std::unique_ptr<google::protobuf::Message>()>;
  // The table is a function-local static, so it is built once on the first call. Each lambda
  // copies the builder's result into a new object of the concrete type, and the caller owns it.
  static const std::map<std::string, Maker> kMakers = {
      {"connect_request", [] { return std::make_unique<korvald::ConnectRequest>(connect_request()); }},
      {"connect_response", [] { return std::make_unique<korvald::ConnectResponse>(connect_response()); }},
      {"disconnect_response", [] { return std::make_unique<korvald::DisconnectResponse>(disconnect_response()); }},
      {"status_response", [] { return std::make_unique<korvald::StatusResponse>(status_response()); }},
      {"list_servers_request", [] { return std::make_unique<korvald::ListServersRequest>(list_servers_request()); }},
      {"list_servers_response",
       [] { return std::make_unique<korvald::ListServersResponse>(list_servers_response()); }},
      {"ping_request", [] { return std::make_unique<korvald::PingRequest>(ping_request()); }},
      {"ping_response_0", [] { return std::make_unique<korvald::PingResponse>(ping_response(0)); }},
      {"ping_response_1", [] { return std::make_unique<korvald::PingResponse>(ping_response(1)); }},
      {"set_protocol_response",
       [] { return std::make_unique<korvald::SetProtocolResponse>(set_protocol_response()); }},
      {"get_config_response", [] { return std::make_unique<korvald::GetConfigResponse>(get_config_response()); }},
      {"status_update_0", [] { return std::make_unique<korvald::StatusUpdate>(status_update(0)); }},
      {"status_update_1", [] { return std::make_unique<korvald::StatusUpdate>(status_update(1)); }},
  };
  auto it = kMakers.find(name);
  // An unknown name returns null. main reports that case as "no fixture" and exits with 2.
  return it == kMakers.end() ? nullptr : it->second();
}

}  // namespace korvald::testing
