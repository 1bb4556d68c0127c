#include "tunnel/singbox/singbox_hardening.h"

#include <gtest/gtest.h>

#include "testdata/golden.h"
#include "tunnel/singbox/singbox_controller.h"
#include "tunnel/singbox/singbox_guard.h"

namespace korvald::tunnel::singbox {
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
      {"experimental", R"({"experimental":{"cache_file":{"enabled":true,"path":"/ProgramData/korvald/network_backup.json"},"clash_api":{"external_ui":"ui"},"debug":{"listen":":6060"},"v2ray_api":{"listen":"127.0.0.1:8080"}}})",
       R"({"experimental":{"cache_file":{"enabled":true},"clash_api":{}}})",
       {"experimental.debug", "experimental.v2ray_api", "experimental.cache_file.path", "experimental.clash_api.external_ui"}},
      {"cache file and controller mode",
       R"({"experimental":{"cache_file":{"enabled":true,"store_fakeip":true,"store_rdrc":true,"rdrc_timeout":"7d","cache_id":"work","Path":"C:\\x.db"},"clash_api":{"default_mode":"Rule","external_controller":"0.0.0.0:9090","secret":"s","external_ui_download_url":"https://e/ui.zip","external_ui_download_detour":"direct"}}})",
       R"({"experimental":{"cache_file":{"enabled":true,"store_fakeip":true,"store_rdrc":true,"rdrc_timeout":"7d","cache_id":"work"},"clash_api":{"default_mode":"Rule"}}})",
       {"experimental.cache_file.Path", "experimental.clash_api.external_controller",
        "experimental.clash_api.external_ui_download_detour", "experimental.clash_api.external_ui_download_url",
        "experimental.clash_api.secret"}},
      {"fakeip of the older form",
       R"({"dns":{"fakeip":{"enabled":true,"inet4_range":"198.18.0.0/15","inet6_range":"fc00::/18","path":"/x"},"servers":[{"tag":"fake","address":"fakeip"},{"tag":"f2","type":"fakeip","inet4_range":"198.18.0.0/15"}]}})",
       R"({"dns":{"fakeip":{"enabled":true,"inet4_range":"198.18.0.0/15","inet6_range":"fc00::/18"},"servers":[{"tag":"fake","address":"fakeip"},{"tag":"f2","type":"fakeip","inet4_range":"198.18.0.0/15"}]}})",
       {"dns.fakeip.path"}},
      {"inline hosts and inline rule set",
       R"({"dns":{"servers":[{"type":"hosts","tag":"h","predefined":{"router.lan":"192.168.1.1","pair.lan":["10.0.0.1","10.0.0.2"]}}],"rules":[{"domain_suffix":".lan","server":"h"}]},"route":{"rule_set":[{"type":"inline","tag":"ads","rules":[{"domain_suffix":["ads.example"]},{"type":"logical","mode":"or","rules":[{"domain_keyword":"track"},{"ip_cidr":["203.0.113.0/24"]}]}]}],"rules":[{"rule_set":"ads","action":"reject"}]}})",
       nullptr, {}},
      {"inline rule set with a member no rule has",
       R"({"route":{"rule_set":[{"type":"inline","tag":"i","rules":[{"domain":"a","cheese":1}]}]}})", nullptr, {},
       "route.rule_set[0].rules[0].cheese is not allowed"},
      {"hosts server with a file", R"({"dns":{"servers":[{"type":"hosts","tag":"h","path":"/etc/hosts","predefined":{"a":"10.0.0.1"}}]}})",
       R"({"dns":{"servers":[]}})", {"dns.servers[0]"}},
      {"loopback direct inbound",
       R"({"inbounds":[{"type":"direct","tag":"dns-in","listen":"127.0.0.1","listen_port":5353,"network":"udp","override_address":"127.0.0.1","override_port":53},{"type":"direct","listen":"0.0.0.0","listen_port":53},{"type":"direct","tag":"d6","listen":"::1","listen_port":5354}]})",
       R"({"inbounds":[{"type":"direct","tag":"dns-in","listen":"127.0.0.1","listen_port":5353,"network":"udp"},{"type":"direct","tag":"d6","listen":"::1","listen_port":5354}]})",
       {"inbounds[0].override_address", "inbounds[0].override_port", "inbounds[1]"}},
      {"dhcp server", R"({"dns":{"servers":[{"type":"udp","tag":"u","server":"1.1.1.1"},{"type":"dhcp","tag":"d","interface":"eth0"}]}})", nullptr, {},
       "dns.servers[1] is a DHCP server, which this client cannot use: name the DNS server's address instead"},
      {"dhcp server of the older form", R"({"dns":{"servers":[{"tag":"d","address":"dhcp://auto"}]}})", nullptr, {},
       "dns.servers[0] is a DHCP server, which this client cannot use: name the DNS server's address instead"},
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
       R"({"dns":{"servers":[{"type":"hosts","tag":"h","path":"/etc/hosts"}],"rules":[{"domain":"a","server":"h"}]}})", nullptr,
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
    platform::Status kept = keepClientSettings(testing::memoryLogger(entries), config);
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
      const std::string field = e.fields.at(1).value.get<std::string>();
      // Component and field only, never the value; the controller's pages
      // also say why.
      if (field.find("external_ui") != std::string::npos) {
        ASSERT_EQ(e.fields.size(), 3u);
        EXPECT_EQ(e.fields[2].key, "reason");
        EXPECT_EQ(e.fields[2].value, "the engine would download, write and serve that folder as the administrator");
      } else {
        ASSERT_EQ(e.fields.size(), 2u) << field;
      }
      logged.push_back(field);
    }
    EXPECT_EQ(logged, c.fields);
  }
}

TEST(InjectController, ReplacesControllerKeepsOtherMembers) {
  auto entries = std::make_shared<Entries>();
  auto out = injectController(testing::memoryLogger(entries),
                              R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:1","secret":"s",
                                  "Access_Control_Allow_Origin":["*"],"access_control_allow_private_network":true}},
                                  "Experimental":{"clash_api":{"external_controller":"0.0.0.0:2","default_mode":"x"}}})",
                              40000, "fresh", {{"quillon://app"}, kFolder, {}});
  ASSERT_FALSE(out.ok()) << "the engine would merge the two spellings";
  EXPECT_EQ(out.error().message(), "configuration is not a readable JSON object: duplicate member name: \"Experimental\"");

  out = injectController(testing::memoryLogger(entries),
                         R"({"Experimental":{"Clash_API":{"external_controller":"0.0.0.0:1","Secret":"s",
                             "Access_Control_Allow_Origin":["*"],"access_control_allow_private_network":true,
                             "default_mode":"x"}}})",
                         40000, "fresh", {{"quillon://app"}, kFolder, {}});
  ASSERT_TRUE(out.ok()) << out.error().message();
  json root = json::parse(out.value());
  root.erase("route");
  // The service's controller replaces the caller's; the caller's mode stays.
  EXPECT_EQ(root, json::parse(R"({
      "Experimental":{"Clash_API":{"external_controller":"127.0.0.1:40000","secret":"fresh","default_mode":"x",
        "access_control_allow_origin":["quillon://app"],"access_control_allow_private_network":false}}})"));
}

TEST(InjectController, CacheFileAtTheServicesPathOnly) {
  struct Case {
    const char* in;
    std::string cacheFile;
    json want;
  };
  const std::string own = kFolder + "/engine-cache-1000.db";
  const Case cases[] = {
      {R"({"experimental":{"cache_file":{"enabled":true,"path":"/ProgramData/korvald/network_backup.json","store_fakeip":true}}})",
       own, json{{"enabled", true}, {"store_fakeip", true}, {"path", own}}},
      {R"({"experimental":{"cache_file":{"enabled":true,"PATH":"config.yaml"}}})", own,
       json{{"enabled", true}, {"path", own}}},
      {R"({"experimental":{"cache_file":{"enabled":true}}})", "", json()},
      {R"({"experimental":{"cache_file":"x"}})", own, json()},
  };
  for (const Case& c : cases) {
    auto entries = std::make_shared<Entries>();
    auto out = injectController(testing::memoryLogger(entries), c.in, 9090, "s", {{"quillon://app"}, kFolder, {}, c.cacheFile});
    ASSERT_TRUE(out.ok()) << c.in;
    json experimental = json::parse(out.value())["experimental"];
    if (c.want.is_null()) {
      EXPECT_FALSE(experimental.contains("cache_file")) << c.in;
    } else {
      EXPECT_EQ(experimental["cache_file"], c.want) << c.in;
    }
  }
}

TEST(RefuseLocalTargets, EveryMemberKindNamed) {
  struct Case {
    const char* name;
    const char* in;
    /// "" when accepted.
    std::string error;
  };
  const std::string machine = "\") is this machine, which the engine may not reach";
  const Case cases[] = {
      {"elsewhere",
       R"({"outbounds":[{"type":"vless","tag":"v","server":"198.18.0.1","server_port":443},{"type":"urltest","tag":"u","outbounds":["v"],"url":"https://www.gstatic.com/generate_204"},{"type":"trojan","tag":"t","server":"vpn.example.com"}],
           "endpoints":[{"type":"wireguard","tag":"w","peers":[{"address":"203.0.113.5","port":51820}]}],
           "dns":{"servers":[{"tag":"l","address":"tcp://9.9.9.9:53"},{"type":"udp","tag":"u","server":"1.1.1.1"},{"tag":"loc","address":"local"}]},
           "route":{"rule_set":[{"type":"remote","tag":"r","url":"https://raw.example/geosite.srs"},{"type":"inline","tag":"i","rules":[]}]}})",
       ""},
      {"outbound server", R"({"outbounds":[{"type":"shadowsocks","tag":"s","server":"127.0.0.1","server_port":8388,"method":"none"}]})",
       "outbounds[0].server (\"127.0.0.1" + machine},
      {"outbound server in another form", R"({"outbounds":[{"type":"socks","tag":"s","server":"127.1"}]})",
       "outbounds[0].server (\"127.1" + machine},
      {"outbound server at an own address", R"({"outbounds":[{"type":"http","tag":"h","server":"192.0.2.10"}]})",
       "outbounds[0].server (\"192.0.2.10" + machine},
      {"outbound server at the tun address", R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"]}],"outbounds":[{"type":"http","tag":"h","server":"172.19.0.1"}]})",
       "outbounds[0].server (\"172.19.0.1" + machine},
      {"wireguard peer address", R"({"endpoints":[{"type":"wireguard","tag":"w","peers":[{"address":"::1","port":51820}]}]})",
       "endpoints[0].peers[0].address (\"::1" + machine},
      {"wireguard outbound peer", R"({"outbounds":[{"type":"wireguard","tag":"w","peers":[{"server":"0.0.0.0","server_port":1}]}]})",
       "outbounds[0].peers[0].server (\"0.0.0.0" + machine},
      {"urltest url", R"({"outbounds":[{"type":"urltest","tag":"u","outbounds":[],"url":"http://127.0.0.1:8080/generate_204"}]})",
       "outbounds[0].url (\"127.0.0.1" + machine},
      {"rule-set url", R"({"route":{"rule_set":[{"type":"remote","tag":"r","url":"http://127.0.0.1:8000/r.srs","download_detour":"direct"}]}})",
       "route.rule_set[0].url (\"127.0.0.1" + machine},
      {"rule-set url on ::1", R"({"route":{"rule_set":[{"type":"remote","tag":"r","url":"https://user@[::1]:8443/r.srs"}]}})",
       "route.rule_set[0].url (\"::1" + machine},
      {"rule-set url not on the web", R"({"route":{"rule_set":[{"type":"remote","tag":"r","url":"file:///etc/shadow"}]}})",
       "route.rule_set[0].url must be an http or https address"},
      {"legacy tcp dns", R"({"dns":{"servers":[{"tag":"t","address":"tcp://127.0.0.53:53"}]}})",
       "dns.servers[0].address (\"127.0.0.53" + machine},
      {"legacy dns without a scheme", R"({"dns":{"servers":[{"tag":"t","address":"[::ffff:127.0.0.1]:53"}]}})",
       "dns.servers[0].address (\"::ffff:127.0.0.1" + machine},
      {"typed dns server", R"({"dns":{"servers":[{"type":"tcp","tag":"t","server":"2001:db8::10"}]}})",
       "dns.servers[0].server (\"2001:db8::10" + machine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = refuseLocalTargets(json::parse(c.in), {"192.0.2.10", "2001:db8::10"});
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().message();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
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
    auto out = injectController(testing::memoryLogger(entries), c.in, 9090, "s", {c.origins, kFolder, {}});
    ASSERT_TRUE(out.ok()) << c.in;
    json clash = json::parse(out.value())["experimental"]["clash_api"];
    EXPECT_EQ(clash["access_control_allow_origin"], c.want) << c.in;
    EXPECT_EQ(clash["external_controller"], "127.0.0.1:9090");
  }
}

TEST(InjectController, UnreadableConfigurationIsAnError) {
  for (const char* in : {"", "null", "[]", "\"text\"", "{\"a\":"}) {
    auto entries = std::make_shared<Entries>();
    auto out = injectController(testing::memoryLogger(entries), in, 9090, "s", {{"quillon://app"}, kFolder, {}});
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
}  // namespace korvald::tunnel::singbox
