// The IPv6 block around every road, with the stand-in engines and the
// recording form: in force before the engine starts, with the adapters and
// servers the connection names, through the connection, and removed at
// every end; no engine when it cannot be put in force; and what each road
// lets through.
#include "tunnel/ipv6_hold.h"

#include "tunnel/openvpn/openvpn_profile.h"
#include "tunnel/testing/manager_test_support.h"

namespace korvald::tunnel {
namespace {

using namespace testing;

std::vector<std::string> startingWith(const std::vector<std::string>& lines, const std::string& head) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.starts_with(head)) out.push_back(line);
  }
  return out;
}

// The recorded lines of both blocks, each reduced to its kind: "leak hold
// ALLOWED", "engine" (an engine started under its block), "engine gone",
// "leak release"; "leak allow ALLOWED" as it stands.
std::vector<std::string> kinds(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.starts_with("add ")) {
      out.push_back("engine");
    } else if (line.starts_with("remove ")) {
      out.push_back("engine gone");
    } else {
      out.push_back(line);
    }
  }
  return out;
}

struct HoldCase {
  std::string name;
  std::function<ServerConfig()> config;
  // What the block lets through; empty: nothing is held.
  std::string held;
  // How the connection ends: "disconnect", or "itself" (the engine ends,
  // or Connect fails).
  std::string end;
  bool connects = true;
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class IPv6HoldRoads : public ManagerTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(IPv6HoldRoads, HeldFromBeforeTheEngineStartsToEveryEnd) {
  const HoldCase& c = GetParam();
  auto connected = connect(c.config());
  ASSERT_EQ(connected.ok(), c.connects) << (connected.ok() ? "" : connected.error().message());
  std::vector<std::string> whileUp = {"engine"};
  std::vector<std::string> atTheEnd = {"engine", "engine gone"};
  if (!c.held.empty()) {
    whileUp.insert(whileUp.begin(), "leak hold " + c.held);
    atTheEnd.insert(atTheEnd.begin(), "leak hold " + c.held);
    atTheEnd.push_back("leak release");
  }
  if (c.connects) {
    EXPECT_EQ(kinds(reach_->lines()), whileUp);
  }
  if (c.end == "disconnect") disconnect();
  ASSERT_TRUE(eventually([&] { return kinds(reach_->lines()).size() >= atTheEnd.size(); }, 5s))
      << ::testing::PrintToString(reach_->lines());
  EXPECT_EQ(kinds(reach_->lines()), atTheEnd);
  EXPECT_TRUE(eventually([] { return childProcesses().empty(); }, 3s));
}

// The stand-in's text with a tun inbound of its own name and an outbound to
// an IPv6 server.
ServerConfig rawWithTun(const nlohmann::json& behaviour) {
  ServerConfig cfg = rawConfig(behaviour);
  auto text = nlohmann::json::parse(cfg.RawSingboxConfig);
  text["inbounds"] = nlohmann::json::array(
      {{{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "wg7"}, {"address", {"172.19.0.1/30"}}}});
  text["outbounds"].push_back({{"type", "vless"}, {"tag", "proxy"}, {"server", "2001:db8::7"}, {"server_port", 443},
                               {"uuid", "bf000d23-0752-40b4-affe-68f7707a9661"}});
  cfg.RawSingboxConfig = text.dump();
  return cfg;
}

INSTANTIATE_TEST_SUITE_P(
    EveryRoad, IPv6HoldRoads,
    ::testing::Values(
        // Proxies only: nothing of the machine's goes into a tunnel.
        HoldCase{"singbox_proxies_only", [] { return rawConfig({}); }, "", "disconnect"},
        HoldCase{"singbox_disconnect", [] { return rawWithTun({}); }, "adapters=wg7 servers=2001:db8::7", "disconnect"},
        HoldCase{"singbox_crash", [] { return rawWithTun({{"exit_after_ms", 300}}); },
                 "adapters=wg7 servers=2001:db8::7", "itself"},
        HoldCase{"singbox_never_up", [] { return rawWithTun({{"exit_after_ms", 0}, {"exit_status", 3}}); },
                 "adapters=wg7 servers=2001:db8::7", "itself", false},
        HoldCase{"openvpn_disconnect", [] { return openvpnConfig({}); }, "adapters= servers=", "disconnect"},
        HoldCase{"openvpn_named_adapter_ipv6_remote",
                 [] {
                   return openvpnConfig({}, "dev vpn0\ndev-type tun\nremote 2001:db8::5 1194\n");
                 },
                 "adapters=vpn0 servers=2001:db8::5", "disconnect"},
        HoldCase{"openvpn_crash", [] { return openvpnConfig({{"exit_after_ms", 300}, {"exit_status", 1}}); },
                 "adapters= servers=", "itself"},
        HoldCase{"openvpn_handshake_timeout", [] { return openvpnConfig({{"never_connect", true}}); },
                 "adapters= servers=", "itself"}),
    [](const auto& info) { return info.param.name; });

// A guard that cannot put the block in force.
class RefusingGuard : public platform::leak::Guard {
 public:
  platform::Result<std::unique_ptr<platform::leak::Block>> add(const platform::leak::Allowed&) override {
    return platform::Error("nftables: Operation not permitted");
  }
  void remove_stale() override {}
};

TEST_F(ManagerTest, WithoutTheIPv6BlockNoEngineStarts) {
  for (const ServerConfig& cfg : {rawWithTun({}), openvpnConfig({})}) {
    SCOPED_TRACE(cfg.Protocol);
    EnginePolicy policy;
    policy.leakGuard = std::make_shared<RefusingGuard>();
    manager_ = Manager::NewManager(log_.log, dns_, singbox(), reach_, shortTimings(), policy);
    auto result = connect(cfg);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message().find("failed to hold IPv6 beside the tunnel: nftables: Operation not permitted"),
              std::string::npos)
        << result.error().message();
    EXPECT_EQ(manager_->State(), State::Error);
    EXPECT_TRUE(childProcesses().empty()) << "an engine ran without the IPv6 block";
  }
  EXPECT_TRUE(startingWith(reach_->lines(), "add ").empty());
}

TEST(IPv6Allowed, OpenVPNProfileNamesItsAdapterAndRemotes) {
  struct Case {
    const char* profile;
    const char* server;
    platform::leak::Allowed allowed;
  };
  const Case cases[] = {
      {"client\ndev tun\nremote 192.0.2.1 1194\n", "192.0.2.1", {}},
      {"client\ndev tap\nremote 2001:db8::1 1194\n", "2001:db8::1", {{}, {"2001:db8::1"}}},
      {"client\ndev vpn0\nremote 2001:db8::1\nremote 2001:db8::2 443\n", "", {{"vpn0"}, {"2001:db8::1", "2001:db8::2"}}},
      {"client\ndev tun7\n<connection>\nremote 2001:db8::3 1194\n</connection>\n", "", {{"tun7"}, {"2001:db8::3"}}},
      // Names the block does not take stay held.
      {"client\ndev \"vpn*\"\nremote 192.0.2.1\n", "", {}},
      {"client\ndev \"vpn0\\\" accept\"\nremote 192.0.2.1\n", "", {}},
      {"client\nremote fe80::1%eth0 1194\n", "", {}},
  };
  for (const Case& c : cases) {
    auto profile = openvpn::readOpenVPNProfile(c.profile);
    ASSERT_TRUE(profile.ok()) << c.profile;
    EXPECT_EQ(openvpnIPv6Allowed(*profile, c.server), c.allowed) << c.profile;
  }
}

TEST(IPv6Allowed, SingboxConfigNamesItsAdaptersAndServers) {
  struct Case {
    nlohmann::json config;
    platform::leak::Allowed allowed;
  };
  const Case cases[] = {
      {{{"inbounds", {{{"type", "tun"}, {"interface_name", "vpn0"}}}},
        {"outbounds", {{{"type", "vless"}, {"server", "2001:db8::9"}}, {{"type", "direct"}}}}},
       {{"vpn0"}, {"2001:db8::9"}}},
      {{{"endpoints", {{{"type", "wireguard"}, {"system", true}, {"name", "vpn0"},
                        {"peers", {{{"address", "2001:db8::a"}}, {{"address", "192.0.2.9"}}}}}}}},
       {{"vpn0"}, {"2001:db8::a"}}},
      {{{"outbounds", {{{"type", "wireguard"}, {"system_interface", true}, {"interface_name", "wg0"},
                        {"server", "2001:db8::b"}}}}},
       {{"wg0"}, {"2001:db8::b"}}},
      // A user-space endpoint has no adapter; odd members are skipped.
      {{{"endpoints", {{{"type", "wireguard"}, {"name", "vpn0"}, {"peers", 3}}}},
        {"inbounds", {{{"type", "tun"}, {"interface_name", "tun*"}}, {{"type", "mixed"}, {"interface_name", "x"}}, 7}},
        {"outbounds", {{{"server", 5}}, {{"server", "2001:db8::/32"}}}}},
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(singboxIPv6Allowed(c.config.dump(), ""), c.allowed) << c.config.dump();
  // The request's server first.
  EXPECT_EQ(singboxIPv6Allowed(cases[0].config.dump(), "2001:db8::1"),
            (platform::leak::Allowed{{"vpn0"}, {"2001:db8::1", "2001:db8::9"}}));
  // No tunnel, nothing to hold.
  EXPECT_EQ(singboxIPv6Allowed("not json", ""), std::nullopt);
  for (const nlohmann::json& proxies :
       {nlohmann::json{{"inbounds", {{{"type", "mixed"}, {"listen_port", 2080}}}},
                       {"outbounds", {{{"type", "vless"}, {"server", "2001:db8::9"}}}}},
        nlohmann::json{{"endpoints", {{{"type", "wireguard"}, {"name", "wg0"}, {"peers", {{{"address", "2001:db8::a"}}}}}}}}}) {
    EXPECT_EQ(singboxIPv6Allowed(proxies.dump(), "2001:db8::1"), std::nullopt) << proxies.dump();
  }
}

}  // namespace
}  // namespace korvald::tunnel
