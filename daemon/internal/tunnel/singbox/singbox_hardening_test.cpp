#include "tunnel/singbox/singbox_hardening.h"

#include <gtest/gtest.h>

#include "testdata/golden.h"
#include "tunnel/singbox/singbox_controller.h"

namespace korvald::tunnel {
namespace {

using nlohmann::json;
using Entries = std::vector<logging::MemorySink::Entry>;

const std::string kFolder = "/ProgramData/korvald";

struct RemovalCase {
  const char* name;
  const char* in;
  /// nullptr: unchanged.
  const char* out;
  std::vector<std::string> fields;
  /// Set when the text is refused.
  const char* error = nullptr;
};

TEST(KeepClientSettings, Table) {
  const RemovalCase cases[] = {
      // What a client needs stays.
      {"log", R"({"log":{"level":"info","timestamp":true,"disabled":false}})", nullptr, {}},
      {"loopback mixed inbound",
       R"({"inbounds":[{"type":"mixed","tag":"m","listen":"127.0.0.1","listen_port":2080,"users":[{"username":"u","password":"p"}]},{"type":"socks","listen":"::1","listen_port":1}]})",
       nullptr, {}},
      {"inline certificate", R"({"outbounds":[{"type":"trojan","tag":"t","server":"s","server_port":443,"password":"p","tls":{"enabled":true,"certificate":["-----BEGIN CERTIFICATE-----"],"utls":{"enabled":true,"fingerprint":"chrome"}}}]})",
       nullptr, {}},
      {"remote rule set", R"({"route":{"rule_set":[{"type":"remote","tag":"r","format":"binary","url":"https://e/r.srs"}],"rules":[{"rule_set":"r","outbound":"direct"}]},"outbounds":[{"type":"direct","tag":"direct"}]})",
       nullptr, {}},
      {"inline ssh key", R"({"outbounds":[{"type":"ssh","tag":"s","server":"h","private_key":"-----BEGIN OPENSSH PRIVATE KEY-----"}]})", nullptr, {}},
      {"network dns servers", R"({"dns":{"servers":[{"type":"https","tag":"d","server":"1.1.1.1","path":"/dns-query"},{"tag":"l","address":"local"},{"tag":"o","address":"tls://9.9.9.9"}],"final":"d","strategy":"ipv4_only"}})",
       nullptr, {}},
      // Files, the clock, services, other listeners and unknown members go.
      {"log output", R"({"log":{"level":"info","output":"/x.log"}})", R"({"log":{"level":"info"}})", {"log.output"}},
      {"experimental", R"({"experimental":{"cache_file":{"enabled":true,"path":"/ProgramData/korvald/network_backup.json"},"clash_api":{"external_ui":"ui"},"debug":{"listen":":6060"}}})",
       R"({})", {"experimental"}},
      {"ntp", R"({"ntp":{"enabled":true,"server":"time.example","write_to_system":true}})", R"({})", {"ntp"}},
      {"services and certificate", R"({"services":[{"type":"ssm-api","listen":"0.0.0.0"}],"certificate":{"store":"none","certificate_path":["/root/x"]}})",
       R"({})", {"certificate", "services"}},
      {"unknown top-level member", R"({"providers":[1],"log":{}})", R"({"log":{}})", {"providers"}},
      {"any letter case", "{\"Log\":{\"OUTPUT\":\"/x\"},\"NTP\":{}}", "{\"Log\":{}}", {"NTP", "log.OUTPUT"}},
      {"tls material by path",
       R"({"outbounds":[{"type":"vless","tag":"v","server":"s","uuid":"u","tls":{"enabled":true,"certificate_path":"/root/ca","client_key_path":"/root/k","ech":{"enabled":true,"config_path":"/root/e"}}}]})",
       R"({"outbounds":[{"type":"vless","tag":"v","server":"s","uuid":"u","tls":{"enabled":true,"ech":{"enabled":true}}}]})",
       {"outbounds[0].tls.certificate_path", "outbounds[0].tls.client_key_path", "outbounds[0].tls.ech.config_path"}},
      {"ssh key path", R"({"outbounds":[{"type":"ssh","tag":"s","server":"h","private_key_path":"/root/.ssh/id_rsa"}]})",
       R"({"outbounds":[{"type":"ssh","tag":"s","server":"h"}]})", {"outbounds[0].private_key_path"}},
      {"tor", R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"tor","tag":"t","executable_path":"/p"}]})",
       R"({"outbounds":[{"type":"direct","tag":"d"}]})", {"outbounds[1]"}},
      {"server inbounds",
       R"({"inbounds":[{"type":"hysteria2","masquerade":"file:///srv","tls":{"certificate_path":"/root/k"}},{"type":"redirect"},{"type":"tproxy"},{"type":"tun","auto_redirect":true,"stack":"gvisor"}]})",
       R"({"inbounds":[{"type":"tun","stack":"gvisor","strict_route":true}]})",
       {"inbounds[0]", "inbounds[1]", "inbounds[2]", "inbounds[3].auto_redirect", "inbounds[3].strict_route"}},
      {"tun members that rewrite the machine's routing rules",
       R"({"inbounds":[{"type":"tun","auto_route":true,"iproute2_rule_index":32765,"iproute2_table_index":254}]})",
       R"({"inbounds":[{"type":"tun","auto_route":true,"strict_route":true}]})",
       {"inbounds[0].iproute2_rule_index", "inbounds[0].iproute2_table_index", "inbounds[0].strict_route"}},
      // Nothing goes beside a caller's tunnel: its tun routes strictly.
      {"tun without strict route",
       R"({"inbounds":[{"type":"tun","auto_route":true,"Strict_Route":false},{"type":"tun","auto_route":true,"strict_route":true}]})",
       R"({"inbounds":[{"type":"tun","auto_route":true,"Strict_Route":true},{"type":"tun","auto_route":true,"strict_route":true}]})",
       {"inbounds[0].strict_route"}},
      {"listeners beyond loopback",
       R"({"inbounds":[{"type":"mixed","listen":"0.0.0.0","listen_port":1},{"type":"http","listen":"::","listen_port":2},{"type":"socks","listen_port":3},{"type":"mixed","listen":"localhost"},{"type":"mixed","listen":"127.0.0.1","set_system_proxy":true,"tls":{"enabled":true}}]})",
       R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1"}]})",
       {"inbounds[0]", "inbounds[1]", "inbounds[2]", "inbounds[3]", "inbounds[4].set_system_proxy", "inbounds[4].tls"}},
      {"dns hosts file and local rule set",
       R"({"dns":{"servers":[{"type":"hosts","tag":"h","path":["/etc/shadow"]},{"type":"udp","tag":"u","server":"1.1.1.1"}]},"route":{"rule_set":[{"type":"local","tag":"l","path":"/root/x.srs"}]}})",
       R"({"dns":{"servers":[{"type":"udp","tag":"u","server":"1.1.1.1"}]},"route":{"rule_set":[]}})",
       {"dns.servers[0]", "route.rule_set[0]"}},
      {"wireguard endpoint listen port",
       R"({"endpoints":[{"type":"wireguard","tag":"w","listen_port":51820,"private_key":"k","peers":[{"address":"a","port":1,"public_key":"p"}]},{"type":"tailscale","state_directory":"/s"}]})",
       R"({"endpoints":[{"type":"wireguard","tag":"w","private_key":"k","peers":[{"address":"a","port":1,"public_key":"p"}]}]})",
       {"endpoints[0].listen_port", "endpoints[1]"}},
      {"wrong kinds left to the engine", R"({"log":"x","outbounds":{"executable_path":"/p"}})", nullptr, {}},
      // A text that cannot work without what was removed is refused.
      {"final names a removed outbound", R"({"outbounds":[{"type":"tor","tag":"t"}],"route":{"final":"t"}})", nullptr,
       {"outbounds[0]"}, "outbounds[0] (\"t\") is not allowed, and route.final names it"},
      {"rule names a removed rule set",
       R"({"route":{"rule_set":[{"type":"local","tag":"l","path":"/x"}],"rules":[{"rule_set":["l"],"outbound":"d"}]}})", nullptr,
       {"route.rule_set[0]"}, "route.rule_set[0] (\"l\") is not allowed, and route.rules[0].rule_set names it"},
      {"dns rule names a removed server",
       R"({"dns":{"servers":[{"type":"hosts","tag":"h"}],"rules":[{"domain":"a","server":"h"}]}})", nullptr,
       {"dns.servers[0]"}, "dns.servers[0] (\"h\") is not allowed, and dns.rules[0].server names it"},
      {"selector names a removed outbound",
       R"({"outbounds":[{"type":"selector","tag":"s","outbounds":["t"]},{"type":"tor","tag":"t"}]})", nullptr,
       {"outbounds[1]"}, "outbounds[1] (\"t\") is not allowed, and outbounds[0].outbounds names it"},
      {"unknown rule member", R"({"route":{"rules":[{"type":"logical","mode":"and","rules":[{"wifi_ssid":"x","cheese":1}],"outbound":"d"}]}})",
       nullptr, {}, "route.rules[0].rules[0].cheese is not allowed"},
  };
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = std::make_shared<Entries>();
    json config = json::parse(c.in);
    platform::Status kept = keepClientSettings(golden::memoryLogger(entries), config);
    if (c.error) {
      ASSERT_FALSE(kept.ok());
      EXPECT_EQ(kept.error().message(), c.error);
    } else {
      ASSERT_TRUE(kept.ok()) << kept.error().message();
      EXPECT_EQ(config, json::parse(c.out ? c.out : c.in));
    }
    std::vector<std::string> logged;
    for (const auto& e : *entries) {
      EXPECT_EQ(e.level, logging::Level::Warn);
      EXPECT_TRUE(e.message == "removed unsafe setting from caller configuration" ||
                  e.message == "set strict_route on the caller's tun inbound")
          << e.message;
      ASSERT_EQ(e.fields.size(), 2u) << "component and field only, never the value";
      logged.push_back(e.fields[1].value.get<std::string>());
    }
    EXPECT_EQ(logged, c.fields);
  }
}

TEST(InjectController, ReplacesControllerKeepsOtherMembers) {
  auto entries = std::make_shared<Entries>();
  auto out = injectController(golden::memoryLogger(entries),
                              R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:1","secret":"s",
                                  "Access_Control_Allow_Origin":["*"],"access_control_allow_private_network":true}},
                                  "Experimental":{"clash_api":{"external_controller":"0.0.0.0:2","default_mode":"x"}}})",
                              40000, "fresh", {{"quillon://app"}, kFolder, {}});
  ASSERT_FALSE(out.ok()) << "the engine would merge the two spellings";
  EXPECT_EQ(out.error().message(), "configuration is not a readable JSON object: duplicate member name: \"Experimental\"");

  out = injectController(golden::memoryLogger(entries),
                         R"({"Experimental":{"Clash_API":{"external_controller":"0.0.0.0:1","Secret":"s",
                             "Access_Control_Allow_Origin":["*"],"access_control_allow_private_network":true,
                             "default_mode":"x"}}})",
                         40000, "fresh", {{"quillon://app"}, kFolder, {}});
  ASSERT_TRUE(out.ok()) << out.error().message();
  json root = json::parse(out.value());
  root.erase("route");
  // The caller's experimental section goes; the service sets its own.
  EXPECT_EQ(root, json::parse(R"({
      "experimental":{"clash_api":{"external_controller":"127.0.0.1:40000","secret":"fresh",
        "access_control_allow_origin":["quillon://app"],"access_control_allow_private_network":false}}})"));
}

TEST(InjectController, NonObjectsReplacedAndOriginsNeverOpen) {
  struct Case {
    const char* in;
    std::vector<std::string> origins;
    json want;
  };
  const Case cases[] = {
      {R"({"experimental":"x"})", {"quillon://app"}, json::array({"quillon://app"})},
      {R"({"experimental":{"clash_api":[]}})", {"*", "", "http://localhost:5173"}, json::array({"http://localhost:5173"})},
      {R"({})", {}, json::array({"https://controller.invalid"})},
      {R"({})", {"*"}, json::array({"https://controller.invalid"})},
  };
  for (const Case& c : cases) {
    auto entries = std::make_shared<Entries>();
    auto out = injectController(golden::memoryLogger(entries), c.in, 9090, "s", {c.origins, kFolder, {}});
    ASSERT_TRUE(out.ok()) << c.in;
    json clash = json::parse(out.value())["experimental"]["clash_api"];
    EXPECT_EQ(clash["access_control_allow_origin"], c.want) << c.in;
    EXPECT_EQ(clash["external_controller"], "127.0.0.1:9090");
  }
}

TEST(InjectController, UnreadableConfigurationIsAnError) {
  for (const char* in : {"", "null", "[]", "\"text\"", "{\"a\":"}) {
    auto entries = std::make_shared<Entries>();
    auto out = injectController(golden::memoryLogger(entries), in, 9090, "s", {{"quillon://app"}, kFolder, {}});
    EXPECT_FALSE(out.ok()) << in;
    ASSERT_EQ(entries->size(), 1u) << in;
    EXPECT_EQ(entries->at(0).message, "failed to parse singbox config for clash API injection");
  }
}

TEST(ControllerOrigins, BuildSettingHasExplicitOrigins) {
  std::vector<std::string> origins = controllerOrigins();
  ASSERT_FALSE(origins.empty());
  for (const std::string& o : origins) {
    EXPECT_NE(o, "*");
    EXPECT_NE(o.find("://"), std::string::npos) << o;
  }
}

}  // namespace
}  // namespace korvald::tunnel
