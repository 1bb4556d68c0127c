// The fixed mappings and the conversions at the RPC edge.
#include <gtest/gtest.h>

#include "convert.h"
#include "mapping.h"

namespace korvald::rpc {
namespace {

using namespace std::chrono;

TEST(MapState, IsTheStatePlusOneAndUnspecifiedOutsideTheStates) {
  const std::vector<std::pair<int, ConnectionState>> cases = {
      {0, CONNECTION_STATE_DISCONNECTED}, {1, CONNECTION_STATE_CONNECTING},   {2, CONNECTION_STATE_CONNECTED},
      {3, CONNECTION_STATE_DISCONNECTING}, {4, CONNECTION_STATE_RECONNECTING}, {5, CONNECTION_STATE_ERROR},
      {6, CONNECTION_STATE_UNSPECIFIED},  {-1, CONNECTION_STATE_UNSPECIFIED}, {99, CONNECTION_STATE_UNSPECIFIED},
  };
  for (auto [state, expected] : cases) {
    EXPECT_EQ(mapState(static_cast<tunnel::State>(state)), expected) << "state " << state;
  }
}

TEST(MapProtocol, NumbersAndTextsMatchBothWays) {
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "wireguard"}, {2, "vless_reality"}, {3, "trojan"}, {4, "openvpn"}, {5, "hysteria2"},
  };
  for (const auto& [number, text] : cases) {
    EXPECT_EQ(mapProtoProtocol(number), text);
    EXPECT_EQ(mapProtoProtocolString(text), number);
  }
  for (int outside : {0, 6, 9, -1}) EXPECT_EQ(mapProtoProtocol(outside), "") << outside;
  for (const char* text : {"", "WireGuard", "OPENVPN", " trojan", "vless"}) {
    EXPECT_EQ(mapProtoProtocolString(text), PROTOCOL_UNSPECIFIED) << text;
  }
}

ConnectRequest rawRequest(Protocol protocol) {
  ConnectRequest r;
  r.set_server_id("singbox");
  r.set_protocol(protocol);
  r.set_raw_config("RAW");
  r.set_username("user");
  r.set_password("secret");
  r.set_singbox_binary("/opt/sing-box");
  r.mutable_server_config()->set_address("203.0.113.7");
  r.mutable_server_config()->mutable_wireguard()->set_local_address("10.7.0.2/32");
  return r;
}

ConnectRequest structuredRequest() {
  ConnectRequest r;
  r.set_protocol(PROTOCOL_TROJAN);  // not read on this road
  r.set_username("ignored");
  r.add_dns_servers("8.8.8.8");
  r.set_mtu(1200);
  ServerConfig* sc = r.mutable_server_config();
  sc->set_protocol(PROTOCOL_WIREGUARD);
  sc->set_address("203.0.113.7");
  sc->set_port(51820);
  WireGuardConfig* wg = sc->mutable_wireguard();
  wg->set_private_key("priv");
  wg->set_public_key("pub");
  wg->set_preshared_key("psk");
  wg->set_endpoint("203.0.113.7:51820");
  wg->add_allowed_ips("0.0.0.0/0");
  wg->set_persistent_keepalive(25);
  wg->set_local_address("10.7.0.2/32");
  wg->set_mtu(1380);
  wg->add_dns("1.1.1.1");
  wg->add_dns("9.9.9.9");
  VlessRealityConfig* vless = sc->mutable_vless_reality();
  vless->set_uuid("uuid");
  vless->set_flow("xtls-rprx-vision");
  vless->set_server_name("example.com");
  vless->set_public_key("reality-pub");
  vless->set_short_id("ab12");
  vless->set_fingerprint("chrome");
  sc->mutable_openvpn()->set_profile_content("client\n");
  sc->mutable_openvpn()->set_username("ovpn-user");
  sc->mutable_openvpn()->set_password("ovpn-pass");
  sc->mutable_trojan()->set_password("not copied");
  return r;
}

TEST(ServerConfigFrom, TakesTheRoadTheRequestAsksFor) {
  tunnel::ServerConfig rawOpenvpn;
  rawOpenvpn.Protocol = "openvpn";
  rawOpenvpn.ProfileContent = "RAW";
  rawOpenvpn.Username = "user";
  rawOpenvpn.Password = "secret";
  rawOpenvpn.SingboxBinary = "/opt/sing-box";

  tunnel::ServerConfig rawSingbox;
  rawSingbox.Protocol = "vless_reality";
  rawSingbox.RawSingboxConfig = "RAW";
  rawSingbox.SingboxBinary = "/opt/sing-box";
  tunnel::ServerConfig rawUnspecified = rawSingbox;
  rawUnspecified.Protocol = "";

  tunnel::ServerConfig structured;
  structured.Protocol = "wireguard";
  structured.ServerAddress = "203.0.113.7";
  structured.ServerPort = 51820;
  structured.PublicKey = "pub";
  structured.PrivateKey = "priv";
  structured.PresharedKey = "psk";
  structured.AssignedIP = "10.7.0.2/32";
  structured.MTU = 1380;
  structured.DNS = {"1.1.1.1", "9.9.9.9"};
  structured.Keepalive = 25;
  structured.UUID = "uuid";
  structured.Flow = "xtls-rprx-vision";
  structured.RealityPublicKey = "reality-pub";
  structured.ShortID = "ab12";
  structured.ServerName = "example.com";
  structured.ProfileContent = "client\n";
  structured.Username = "ovpn-user";
  structured.Password = "ovpn-pass";

  const std::vector<std::tuple<std::string, ConnectRequest, tunnel::ServerConfig>> cases = {
      {"raw openvpn profile", rawRequest(PROTOCOL_OPENVPN), rawOpenvpn},
      {"raw sing-box, server_config ignored", rawRequest(PROTOCOL_VLESS_REALITY), rawSingbox},
      {"raw without a protocol", rawRequest(PROTOCOL_UNSPECIFIED), rawUnspecified},
      {"structured, every message present copied", structuredRequest(), structured},
  };
  for (const auto& [name, request, expected] : cases) {
    platform::Result<tunnel::ServerConfig> got = serverConfigFrom(request);
    ASSERT_TRUE(got.ok()) << name;
    EXPECT_EQ(*got, expected) << name;
  }
}

TEST(ServerConfigFrom, RequiresOneOfTheTwoRoads) {
  ConnectRequest r;
  r.set_server_id("x");
  r.set_protocol(PROTOCOL_WIREGUARD);
  r.add_dns_servers("1.1.1.1");
  platform::Result<tunnel::ServerConfig> got = serverConfigFrom(r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "server configuration is required");

  r.mutable_server_config();  // present but empty: the structured road
  got = serverConfigFrom(r);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, tunnel::ServerConfig{});
}

TEST(SetTimestamp, SplitsSecondsAndNanoseconds) {
  google::protobuf::Timestamp ts;
  setTimestamp(&ts, system_clock::time_point(seconds(1765785845) + nanoseconds(999999999)));
  EXPECT_EQ(ts.seconds(), 1765785845);
  EXPECT_EQ(ts.nanos(), 999999999);
  setTimestamp(&ts, system_clock::time_point(nanoseconds(-1)));
  EXPECT_EQ(ts.seconds(), -1);
  EXPECT_EQ(ts.nanos(), 999999999);
}

TEST(StatusResponseFrom, NamesTheServerOnlyWhileConnectingOrConnected) {
  tunnel::Stats stats;
  stats.BytesSent = 10;
  stats.BytesReceived = 20;
  stats.UploadSpeed = 3;
  stats.DownloadSpeed = 4;
  stats.LatencyMs = 77;
  stats.ConnectedAt = system_clock::time_point(seconds(1700000000) + milliseconds(250));
  tunnel::ServerConfig server;
  server.Protocol = "hysteria2";
  server.ServerAddress = "203.0.113.9";
  server.AssignedIP = "10.0.0.2";

  for (auto state : {tunnel::State::Disconnected, tunnel::State::Connecting, tunnel::State::Connected,
                     tunnel::State::Reconnecting, tunnel::State::Disconnecting, tunnel::State::Error}) {
    StatusResponse r = statusResponseFrom(stats, state, server);
    bool live = state == tunnel::State::Connecting || state == tunnel::State::Connected ||
                state == tunnel::State::Reconnecting;
    SCOPED_TRACE(tunnel::String(state));
    EXPECT_EQ(r.state(), mapState(state));
    EXPECT_EQ(r.traffic().bytes_sent(), 10u);
    EXPECT_EQ(r.traffic().bytes_received(), 20u);
    EXPECT_EQ(r.traffic().upload_speed(), 3u);
    EXPECT_EQ(r.traffic().download_speed(), 4u);
    EXPECT_EQ(r.connected_since().seconds(), 1700000000);
    EXPECT_EQ(r.connected_since().nanos(), 250000000);
    EXPECT_EQ(r.active_protocol(), live ? PROTOCOL_HYSTERIA2 : PROTOCOL_UNSPECIFIED);
    EXPECT_EQ(r.server_ip(), live ? "203.0.113.9" : "");
    EXPECT_EQ(r.server_name(), live ? "203.0.113.9" : "");
    EXPECT_EQ(r.assigned_ip(), live ? "10.0.0.2" : "");
    EXPECT_EQ(r.interface_name(), live ? "vpn0" : "");
    EXPECT_EQ(r.latency_ms(), 77);
    EXPECT_EQ(r.server_id(), "");
  }
}

TEST(StatusResponseFrom, AlwaysCarriesTrafficButConnectedSinceOnlyWhenSet) {
  StatusResponse r = statusResponseFrom({}, tunnel::State::Connected, std::nullopt);
  EXPECT_TRUE(r.has_traffic());
  EXPECT_FALSE(r.has_connected_since());
  EXPECT_EQ(r.interface_name(), "");
}

TEST(StatusUpdateFrom, CarriesTheEvent) {
  tunnel::StatusEvent ev;
  ev.State = tunnel::State::Error;
  ev.Message = "failed to start sing-box: boom";
  ev.Stats.BytesSent = 5;
  ev.Stats.DownloadSpeed = 6;
  ev.Stats.LatencyMs = 31;
  ev.Timestamp = system_clock::time_point(seconds(42) + nanoseconds(7));
  StatusUpdate u = statusUpdateFrom(ev);
  EXPECT_EQ(u.state(), CONNECTION_STATE_ERROR);
  EXPECT_EQ(u.message(), ev.Message);
  EXPECT_EQ(u.traffic().bytes_sent(), 5u);
  EXPECT_EQ(u.traffic().download_speed(), 6u);
  EXPECT_EQ(u.timestamp().seconds(), 42);
  EXPECT_EQ(u.timestamp().nanos(), 7);
  EXPECT_EQ(u.latency_ms(), 31);
  EXPECT_EQ(u.error_code(), "");
}

TEST(ConfigResponseFrom, ReportsTheLoadedValues) {
  config::Config cfg = config::Default();
  cfg.DefaultProtocol = "trojan";
  cfg.KillSwitch = true;
  cfg.AutoConnect = true;
  cfg.MTU = (int64_t{1} << 32) + 1500;  // cut to 32 bits
  cfg.LogLevel = "DEBUG";
  cfg.SocketPath = "127.0.0.1:6000";
  cfg.SplitTunnelApps = std::vector<std::string>{"firefox.exe"};
  GetConfigResponse r = configResponseFrom(cfg);
  EXPECT_EQ(r.default_protocol(), PROTOCOL_TROJAN);
  EXPECT_EQ(std::vector<std::string>(r.dns_servers().begin(), r.dns_servers().end()), *cfg.DNS.Servers);
  EXPECT_TRUE(r.kill_switch_enabled());
  EXPECT_TRUE(r.auto_connect());
  EXPECT_EQ(r.mtu(), 1500);
  EXPECT_EQ(r.log_level(), "DEBUG");
  EXPECT_EQ(r.socket_path(), "127.0.0.1:6000");
  EXPECT_EQ(r.config_path(), "");
  ASSERT_EQ(r.split_tunnel_apps_size(), 1);
  EXPECT_EQ(r.split_tunnel_apps(0), "firefox.exe");

  cfg.DefaultProtocol = "WireGuard";
  cfg.DNS.Servers.reset();
  cfg.SplitTunnelApps.reset();
  r = configResponseFrom(cfg);
  EXPECT_EQ(r.default_protocol(), PROTOCOL_UNSPECIFIED);
  EXPECT_EQ(r.dns_servers_size(), 0);
  EXPECT_EQ(r.split_tunnel_apps_size(), 0);
}

}  // namespace
}  // namespace korvald::rpc
