/*
 * Tests for building, patching, preparing and writing the engine's configuration. Golden files
 * cover whole outputs, while tables pin single derived values: WireGuard address prefixes, the tun
 * stack choice, outbound tags, DNS detours, and the cache file's size limit. Each test gives the
 * code under test its own memory logger, so it can assert which entries were written and that the
 * controller secret appears in none. The writer test changes TMPDIR and ProgramData for the rest
 * of the process before it resolves the service folder.
 */
#include "tunnel/singbox/singbox_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "platform/local_addresses.h"
#include "testdata/golden.h"

namespace korvald::tunnel::singbox {
namespace {

using nlohmann::json;
using Entries = std::vector<logging::MemorySink::Entry>;

// The parameter is a case name listed by testing::cases from the "generated" folder's files ending
// in ".params.json".
class GeneratedGolden : public ::testing::TestWithParam<std::string> {};

// Each case is compared with two golden files: the generator's output and the file form
// testing::fileFor makes from it. An empty log shows that the file step had nothing to repair in a
// generated configuration.
TEST_P(GeneratedGolden, MatchesGeneratorOutputAndFile) {
  auto entries = std::make_shared<Entries>();
  auto log = testing::memoryLogger(entries);
  std::string generated = testing::generated(GetParam());
  testing::expectGolden(testing::dir("generated/") + GetParam() + ".json", generated);
  testing::expectGolden(testing::dir("generated/") + GetParam() + ".file.json", testing::fileFor(log, generated));
  EXPECT_TRUE(entries->empty()) << "a generated configuration needs no repair";
}

// There is one instance per params file, so adding "NAME.params.json" with its two golden files
// adds a case.
INSTANTIATE_TEST_SUITE_P(Protocols, GeneratedGolden, ::testing::ValuesIn(testing::cases("generated", ".params.json")));

class PatchedGolden : public ::testing::TestWithParam<std::string> {};

// The caller's input goes through testing::patchedFile and is compared with its golden file. Log
// entries are collected here but not checked.
TEST_P(PatchedGolden, MatchesFile) {
  auto entries = std::make_shared<Entries>();
  testing::expectGolden(testing::dir("patched/") + GetParam() + ".json",
                       testing::patchedFile(testing::memoryLogger(entries), GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Rules, PatchedGolden, ::testing::ValuesIn(testing::cases("patched", ".input.json")));

// The minimal WireGuard parameters, which most single-value cases start from.
ServerConfig wireguard() { return testing::params("wireguard_minimal"); }

// On failure this records a test failure and returns a null value instead of reading value() from
// an error result.
json generate(const ServerConfig& c) {
  auto r = generateSingboxConfig(c);
  EXPECT_TRUE(r.ok());
  return r.ok() ? json::parse(r.value()) : json();
}

TEST(GenerateSingboxConfig, DerivedValues) {
  struct Case {
    std::string name;
    std::function<void(ServerConfig&)> change;
    json::json_pointer at;
    json want;
    std::string params = "wireguard_minimal";
  };
  const std::vector<Case> cases = {
      {"wireguard host address gets /32", [](ServerConfig& c) { c.AssignedIP = "10.7.0.2"; },
       json::json_pointer("/endpoints/0/address"), json::array({"10.7.0.2/32"})},
      {"prefix kept", [](ServerConfig& c) { c.AssignedIP = "10.7.0.2/24"; }, json::json_pointer("/endpoints/0/address"),
       json::array({"10.7.0.2/24"})},
      {"empty wireguard address stays empty", [](ServerConfig& c) { c.AssignedIP = ""; },
       json::json_pointer("/endpoints/0/address"), json::array({""})},
      {"IPv4 and IPv6 addresses", [](ServerConfig& c) { c.AssignedIP = "10.7.0.2, fd00::2"; },
       json::json_pointer("/endpoints/0/address"), json::array({"10.7.0.2/32", "fd00::2/128"})},
      {"IPv4 only: the peer allows IPv4", [](ServerConfig&) {}, json::json_pointer("/endpoints/0/peers/0/allowed_ips"),
       json::array({"0.0.0.0/0"})},
      {"an IPv6 address: the peer allows IPv6", [](ServerConfig& c) { c.AssignedIP = "10.7.0.2/24,fd00::2/64"; },
       json::json_pointer("/endpoints/0/peers/0/allowed_ips"), json::array({"0.0.0.0/0", "::/0"})},
      {"mtu 0: wireguard endpoint 1420", [](ServerConfig& c) { c.MTU = 0; }, json::json_pointer("/endpoints/0/mtu"),
       1420},
      {"endpoint on a system interface", [](ServerConfig&) {}, json::json_pointer("/endpoints/0/system"), true},
      {"endpoint's interface is vpn0", [](ServerConfig&) {}, json::json_pointer("/endpoints/0/name"), "vpn0"},
      {"everything into the endpoint", [](ServerConfig&) {}, json::json_pointer("/route"),
       {{"final", "vpn-out"}, {"auto_detect_interface", true}}},
      {"mtu 0: tun 9000", [](ServerConfig& c) { c.MTU = 0; }, json::json_pointer("/inbounds/0/mtu"), 9000, "trojan"},
      {"own mtu for the endpoint", [](ServerConfig& c) { c.MTU = 1380; }, json::json_pointer("/endpoints/0/mtu"), 1380},
      {"negative mtu unchanged", [](ServerConfig& c) { c.MTU = -5; }, json::json_pointer("/endpoints/0/mtu"), -5},
      {"negative tun mtu unchanged", [](ServerConfig& c) { c.MTU = -5; }, json::json_pointer("/inbounds/0/mtu"), -5,
       "trojan"},
      {"first dns only", [](ServerConfig& c) { c.DNS = {"9.9.9.9", "1.0.0.1"}; },
       json::json_pointer("/dns/servers/0/server"), "9.9.9.9", "trojan"},
      {"no dns is 1.1.1.1", [](ServerConfig& c) { c.DNS = {}; }, json::json_pointer("/dns/servers/0/server"), "1.1.1.1",
       "trojan"},
      {"empty server route", [](ServerConfig& c) { c.ServerAddress = ""; }, json::json_pointer("/route/rules/1/ip_cidr"),
       json::array({"/32"}), "trojan"},
      {"host name route", [](ServerConfig& c) { c.ServerAddress = "vpn.example.com"; },
       json::json_pointer("/route/rules/1/ip_cidr"), json::array({"vpn.example.com/32"}), "trojan"},
      {"private ranges", [](ServerConfig&) {}, json::json_pointer("/route/rules/2/ip_cidr"),
       json::array({"10.0.0.0/8", "192.168.0.0/16"}), "trojan"},
  };
  // Parameters are reloaded for every case, so one case's change never carries into the next.
  for (const Case& c : cases) {
    ServerConfig cfg = testing::params(c.params);
    c.change(cfg);
    EXPECT_EQ(generate(cfg).at(c.at), c.want) << c.name;
  }
}

// The endpoint alone: no tun inbound, no DNS of the engine's own (the
// service routes and sets the adapter's DNS).
TEST(GenerateSingboxConfig, WireguardIsTheEndpointAlone) {
  json file = generate(wireguard());
  std::vector<std::string> sections;
  // nlohmann::json keeps object members sorted, so this walk yields the section names
  // alphabetically and can be compared with a fixed list.
  for (auto it = file.begin(); it != file.end(); ++it) sections.push_back(it.key());
  EXPECT_EQ(sections, (std::vector<std::string>{"endpoints", "log", "outbounds", "route"}));
  EXPECT_EQ(file["outbounds"], json::parse(R"([{"type":"direct","tag":"direct"}])"));
}

TEST(WireguardAddresses, EachAddressWithItsPrefix) {
  struct Case {
    std::string assigned;
    std::vector<std::string> all;
    std::string ipv4;
    std::vector<std::string> ipv6;
  };
  const Case cases[] = {
      {"10.7.0.2", {"10.7.0.2/32"}, "10.7.0.2", {}},
      {"10.7.0.2/24", {"10.7.0.2/24"}, "10.7.0.2", {}},
      {"fd00::2", {"fd00::2/128"}, "", {"fd00::2"}},
      {" 10.7.0.2/24 , fd00::2/64 ", {"10.7.0.2/24", "fd00::2/64"}, "10.7.0.2", {"fd00::2"}},
      {"fd00::2,10.7.0.2,10.7.0.3", {"fd00::2/128", "10.7.0.2/32", "10.7.0.3/32"}, "10.7.0.2", {"fd00::2"}},
      {"", {""}, "", {}},
      {"host", {"host"}, "", {}},
      {"10.7.0.300", {"10.7.0.300"}, "", {}},
      {"10.7.0.2;rm", {"10.7.0.2;rm"}, "", {}},
  };
  for (const Case& c : cases) {
    WireguardAddresses got = wireguardAddresses(c.assigned);
    EXPECT_EQ(got.all, c.all) << c.assigned;
    EXPECT_EQ(got.ipv4, c.ipv4) << c.assigned;
    EXPECT_EQ(got.ipv6, c.ipv6) << c.assigned;
  }
}

TEST(GenerateSingboxConfig, ProxyTunAddressAndStack) {
  struct Case {
    std::string assigned;
    int64_t mtu;
    std::string address, stack;
  };
  const Case cases[] = {
      {"", 0, "172.19.0.1/30", "mixed"},
      {"", 1400, "172.19.0.1/30", "mixed"},
      {"10.7.0.1", 0, "10.7.0.1/30", "mixed"},
      // The next address would be the /30's broadcast address, or outside it.
      {"10.7.0.2", 0, "10.7.0.2/32", "gvisor"},
      {"10.7.0.3", 0, "10.7.0.3/32", "gvisor"},
      {"10.7.0.2/30", 0, "10.7.0.2/30", "gvisor"},
      {"10.7.0.2/29", 0, "10.7.0.2/29", "mixed"},
      {"10.7.0.2/24", 0, "10.7.0.2/24", "mixed"},
      {"10.7.0.254/24", 0, "10.7.0.254/24", "gvisor"},
      {"10.7.0.2/31", 0, "10.7.0.2/31", "gvisor"},
      {"10.7.0.2/32", 0, "10.7.0.2/32", "gvisor"},
      {"10.7.0.2/x", 0, "10.7.0.2/x", "gvisor"},
      {"host/30", 0, "host/30", "gvisor"},
      {"fd00::2", 0, "fd00::2/32", "gvisor"},
      {"fd00::2/64", 0, "fd00::2/64", "gvisor"},
  };
  // The same table runs for each proxy protocol, starting from the trojan parameters with only
  // Protocol swapped. The tun MTU is expected to be 9000 only when the case's MTU is 0.
  for (std::string protocol : {"vless_reality", "trojan", "hysteria2"}) {
    for (const Case& c : cases) {
      ServerConfig cfg = testing::params("trojan");
      cfg.Protocol = protocol;
      cfg.AssignedIP = c.assigned;
      cfg.MTU = c.mtu;
      json tun = generate(cfg)["inbounds"][0];
      EXPECT_EQ(tun["address"], json::array({c.address})) << protocol << " " << c.assigned;
      EXPECT_EQ(tun["stack"], c.stack) << protocol << " " << c.assigned;
      EXPECT_EQ(tun["mtu"], c.mtu != 0 ? c.mtu : 9000) << protocol << " " << c.assigned;
    }
  }
}

// Sorted member order makes this an exact check that the minimal peer carries no optional members.
TEST(GenerateSingboxConfig, MinimalWireguardPeerHasOnlyFourKeys) {
  json peer = generate(wireguard())["endpoints"][0]["peers"][0];
  std::vector<std::string> keys;
  for (auto it = peer.begin(); it != peer.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"address", "allowed_ips", "port", "public_key"}));
}

// Trojan takes its password from PrivateKey and Hysteria2 from Password.
TEST(GenerateSingboxConfig, PasswordSources) {
  ServerConfig c = testing::params("trojan");
  EXPECT_EQ(generate(c)["outbounds"][0]["password"], c.PrivateKey);
  c = testing::params("hysteria2");
  EXPECT_EQ(generate(c)["outbounds"][0]["password"], c.Password);
}

// Servers of other makes do not speak the engine's multiplexing, and the
// request cannot say what its server speaks: no proxy outbound asks for it,
// and VLESS takes the request's flow as it stands.
TEST(GenerateSingboxConfig, ProxyOutboundsWithoutMultiplexing) {
  struct Case {
    std::string params;
    std::string flow;
  };
  const std::vector<Case> cases = {
      {"vless_reality", ""},
      {"vless_reality", "xtls-rprx-vision"},
      {"vless_reality_vision", ""},
      {"vless_reality_vision", "xtls-rprx-vision"},
      {"vless_reality", "xtls-rprx-vision-udp443"},
      {"trojan", ""},
      {"hysteria2", ""},
  };
  // Flow is copied as given, including a value that is not one of the usual two. Only VLESS
  // outbounds carry a flow, so only they are checked for it.
  for (const Case& c : cases) {
    ServerConfig cfg = testing::params(c.params);
    cfg.Flow = c.flow;
    json out = generate(cfg)["outbounds"][0];
    EXPECT_FALSE(out.contains("multiplex")) << c.params << " flow \"" << c.flow << "\"";
    if (out["type"] == "vless") {
      EXPECT_EQ(out["flow"], c.flow) << c.params;
    }
  }
}

// Protocol matching is exact, so differently cased names and the empty name are refused. The
// message repeats the name as given, which for "" is "unsupported protocol: ".
TEST(GenerateSingboxConfig, UnsupportedProtocols) {
  for (std::string protocol : {"OpenVPN", "openvpn", "WireGuard", ""}) {
    ServerConfig c = wireguard();
    c.Protocol = protocol;
    auto r = generateSingboxConfig(c);
    ASSERT_FALSE(r.ok()) << protocol;
    EXPECT_EQ(r.error().message(), "unsupported protocol: " + protocol);
  }
}

// Endpoints tagged "direct" or "dns-out" are passed over, but an endpoint's empty tag is returned
// as it is. An outbound with an empty or missing tag is skipped. An outbound without a type counts
// as a proxy, while direct, dns and block do not. Non-string tags, non-object entries and sections
// that are not arrays are ignored, leaving "vpn-out".
TEST(FindVPNOutboundTag, Choices) {
  struct Case {
    const char* config;
    const char* want;
  };
  const Case cases[] = {
      {R"({"endpoints":[{"tag":"direct"},{"tag":"dns-out"},{"tag":"wg"}],"outbounds":[{"type":"vless","tag":"p"}]})", "wg"},
      {R"({"endpoints":[{"tag":""}]})", ""},
      {R"({"endpoints":[{"tag":5},"x"],"outbounds":[{"type":"vless","tag":"p"}]})", "p"},
      {R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"dns","tag":"n"},{"type":"block","tag":"b"}]})", "vpn-out"},
      {R"({"outbounds":[{"tag":"untyped"}]})", "untyped"},
      {R"({"outbounds":[{"type":"trojan","tag":""},{"type":"trojan"},{"type":"trojan","tag":"t"}]})", "t"},
      {R"({"endpoints":{},"outbounds":{}})", "vpn-out"},
  };
  for (const Case& c : cases) EXPECT_EQ(findVPNOutboundTag(json::parse(c.config)), c.want) << c.config;
}

// Each input has nothing to patch: no dns section, servers that are not an array, dns that is not
// an object, or only a udp server and a non-object entry. The returned string must equal the input
// byte for byte, and no warning is logged.
TEST(PatchDNSToUDP, InputReturnedWhenNothingToDo) {
  auto entries = std::make_shared<Entries>();
  auto log = testing::memoryLogger(entries);
  for (std::string in : {std::string(R"({ "outbounds": [] })"), std::string(R"({"dns": {"servers": {}}})"),
                         std::string(R"({"dns": []})"), std::string(R"({"dns":{"servers":[{"type":"udp","detour":null},7]}})")}) {
    EXPECT_EQ(patchDNSToUDP(log, in), in);
  }
  EXPECT_TRUE(entries->empty());
}

// Unparsable text, JSON that is not an object, and truncated input each give back the input and
// exactly one Warn entry.
TEST(PatchDNSToUDP, UnreadableInputReturnedWithWarning) {
  auto entries = std::make_shared<Entries>();
  for (std::string in : {"not json", "[1,2]", "{\"dns\":"}) {
    EXPECT_EQ(patchDNSToUDP(testing::memoryLogger(entries), in), in);
  }
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ(entries->at(0).message, "failed to parse raw config for DNS patching");
  EXPECT_EQ(entries->at(0).level, logging::Level::Warn);
}

// The https server becomes udp on port 53 and loses its "path". Because type is compared exactly,
// "HTTPS" is not converted but still gets a detour. An existing detour "own" is kept. The only
// outbounds are direct and block, so the tunnel tag falls back to "vpn-out". Three entries are
// expected: one per converted server, with the numeric tag logged as "7", then a closing summary.
TEST(PatchDNSToUDP, DetoursAndLogEntries) {
  auto entries = std::make_shared<Entries>();
  std::string out = patchDNSToUDP(testing::memoryLogger(entries), R"({"dns":{"servers":[
      {"tag":"a","type":"https","server":"1.1.1.1","path":"/q"},
      {"tag":7,"type":"tls"},
      {"type":"HTTPS"},
      {"type":"local","detour":"own"}]},
      "outbounds":[{"type":"direct","tag":"direct"},{"type":"block","tag":"block"}]})");
  json servers = json::parse(out)["dns"]["servers"];
  EXPECT_EQ(servers[0], json::parse(R"({"tag":"a","type":"udp","server":"1.1.1.1","server_port":53,"detour":"vpn-out"})"));
  EXPECT_EQ(servers[1]["type"], "udp");
  EXPECT_EQ(servers[2], json::parse(R"({"type":"HTTPS","detour":"vpn-out"})")) << "type compared exactly";
  EXPECT_EQ(servers[3]["detour"], "own");
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ(entries->at(0).message, "patching DNS server from DoH/DoT to UDP");
  EXPECT_EQ(entries->at(0).fields.at(1).key, "old_type");
  EXPECT_EQ(entries->at(0).fields.at(1).value, "https");
  EXPECT_EQ(entries->at(0).fields.at(2).value, "a");
  EXPECT_EQ(entries->at(1).fields.at(2).value, "7");
  EXPECT_EQ(entries->at(2).message, "DNS servers patched to UDP/53 for TUN mode reliability");
}

// Servers that resolve the proxies' own names, and "local" servers of the
// typed form, are left to go direct; the rest goes through the tunnel.
TEST(PatchDNSToUDP, ResolversOfTheServersNamesGoDirect) {
  struct Case {
    const char* name;
    const char* in;
    /// Tag -> expected detour ("" for none).
    std::map<std::string, std::string> detours;
  };
  // The older form's "direct-dns" is named by a rule with an outbound condition, so it gets the
  // first direct outbound's tag, "direct". The older form's "local" not tagged dns-local goes
  // through "proxy". A rule whose domain equals or is a suffix of "vpn.example.com" keeps its
  // server direct, while "example.org" does not match. The older form's dns-local gets "direct"
  // even though no direct outbound exists.
  const Case cases[] = {
      {"default domain resolver",
       R"({"dns":{"servers":[{"type":"local","tag":"local"},{"type":"udp","tag":"boot","server":"223.5.5.5"},{"type":"https","tag":"remote","server":"dns.google"}]},
           "outbounds":[{"type":"vless","tag":"proxy","server":"vpn.example.com"},{"type":"direct","tag":"direct"}],"route":{"default_domain_resolver":"boot"}})",
       {{"local", ""}, {"boot", ""}, {"remote", "proxy"}}},
      {"outbound's domain resolver",
       R"({"dns":{"servers":[{"type":"udp","tag":"boot","server":"223.5.5.5"},{"type":"tls","tag":"remote","server":"1.1.1.1"}]},
           "outbounds":[{"type":"trojan","tag":"proxy","server":"vpn.example.com","domain_resolver":{"server":"boot","strategy":"ipv4_only"}}]})",
       {{"boot", ""}, {"remote", "proxy"}}},
      {"endpoint's domain resolver",
       R"({"dns":{"servers":[{"type":"udp","tag":"boot","server":"223.5.5.5"},{"type":"udp","tag":"remote","server":"1.1.1.1"}]},
           "endpoints":[{"type":"wireguard","tag":"wg","domain_resolver":"boot","peers":[{"address":"wg.example.com"}]}]})",
       {{"boot", ""}, {"remote", "wg"}}},
      {"older form, rule for every outbound",
       R"({"dns":{"servers":[{"tag":"remote","address":"tls://8.8.8.8"},{"tag":"direct-dns","address":"223.5.5.5"},{"tag":"local","address":"local"}],
           "rules":[{"outbound":"any","server":"direct-dns"}]},"outbounds":[{"type":"vmess","tag":"proxy","server":"vpn.example.com"},{"type":"direct","tag":"direct"}]})",
       {{"remote", "proxy"}, {"direct-dns", "direct"}, {"local", "proxy"}}},
      {"rule for the servers' names",
       R"({"dns":{"servers":[{"type":"udp","tag":"boot","server":"223.5.5.5"},{"type":"udp","tag":"other","server":"9.9.9.9"},{"type":"udp","tag":"remote","server":"1.1.1.1"}],
           "rules":[{"domain":["vpn.example.com"],"server":"boot"},{"domain_suffix":["example.org"],"server":"other"}]},
           "outbounds":[{"type":"hysteria2","tag":"proxy","server":"vpn.example.com"}]})",
       {{"boot", ""}, {"other", "proxy"}, {"remote", "proxy"}}},
      {"suffix of a server's name",
       R"({"dns":{"servers":[{"type":"udp","tag":"boot","server":"223.5.5.5"}],"rules":[{"domain_suffix":"example.com","server":"boot"}]},
           "outbounds":[{"type":"hysteria2","tag":"proxy","server":"vpn.example.com"}]})",
       {{"boot", ""}}},
      {"the service's own local server",
       R"({"dns":{"servers":[{"tag":"dns-local","type":"local"},{"tag":"x","type":"udp","server":"1.1.1.1"}]},
           "outbounds":[{"type":"vless","tag":"vpn-out","server":"1.2.3.4"},{"type":"direct","tag":"direct"}]})",
       {{"dns-local", ""}, {"x", "vpn-out"}}},
      {"the older form's dns-local",
       R"({"dns":{"servers":[{"tag":"dns-local","address":"local"}]},"outbounds":[{"type":"vless","tag":"p","server":"1.2.3.4"}]})",
       {{"dns-local", "direct"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = std::make_shared<Entries>();
    json servers = json::parse(patchDNSToUDP(testing::memoryLogger(entries), c.in))["dns"]["servers"];
    // Equal counts together with the map lookup make a server with an unexpected tag fail: `at`
    // throws for it.
    ASSERT_EQ(servers.size(), c.detours.size());
    for (const json& server : servers) {
      const std::string tag = server["tag"];
      const std::string want = c.detours.at(tag);
      if (want.empty()) {
        EXPECT_FALSE(server.contains("detour")) << tag << ": " << server;
      } else {
        EXPECT_EQ(server.value("detour", ""), want) << tag;
      }
    }
  }
}

TEST(EngineCacheFile, OnePerAccountStartedAnewWhenLarge) {
  // The folder name includes the process id, so parallel test runs do not share a cache folder.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("korvald-cache-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  EXPECT_EQ(engineCacheFile(folder.string(), 1000), folder.string() + "/engine-cache-1000.db");
  EXPECT_EQ(engineCacheFile(folder.string(), 0), folder.string() + "/engine-cache-0.db");
  // A negative account or an empty folder gives "" and touches nothing.
  EXPECT_EQ(engineCacheFile(folder.string(), -1), "");
  EXPECT_EQ(engineCacheFile("", 1000), "");
  const std::string small = engineCacheFile(folder.string(), 1);
  std::ofstream(small).put('x');
  // resize_file sets the size exactly without writing 16 MiB of data. At exactly
  // kMaxEngineCacheBytes the file is kept.
  std::filesystem::resize_file(small, kMaxEngineCacheBytes);
  EXPECT_EQ(engineCacheFile(folder.string(), 1), small);
  EXPECT_TRUE(std::filesystem::exists(small)) << "at the limit it stays";
  std::filesystem::resize_file(small, kMaxEngineCacheBytes + 1);
  // One byte past the limit, the file is removed, but the same path is still returned for the
  // engine to create again.
  EXPECT_EQ(engineCacheFile(folder.string(), 1), small);
  EXPECT_FALSE(std::filesystem::exists(small)) << "past the limit it is started anew";
  std::filesystem::remove_all(folder);
}

TEST(PatchDNSToUDP, NumbersKeepTheirValueThroughPatchAndInjection) {
  auto entries = std::make_shared<Entries>();
  auto log = testing::memoryLogger(entries);
  // These values are the int64 minimum, the uint64 maximum, 2^53+1 (which a double cannot hold
  // exactly) and a fraction. They must come out digit for digit, so neither the patch nor the
  // injection may round them through a double. The members are in sorted order, so the compact
  // re-serialised text still holds them as one substring.
  const std::string numbers =
      R"("down_mbps":-9223372036854775808,"recv_window":18446744073709551615,"recv_window_conn":9007199254740993,"tag":"h","type":"hysteria","up_mbps":0.1)";
  std::string patched =
      patchDNSToUDP(log, "{\"dns\":{\"servers\":[{\"type\":\"https\"}]},\"outbounds\":[{" + numbers + "}]}");
  EXPECT_NE(patched.find(numbers), std::string::npos) << patched;
  // The same text must also survive the file step, which adds the controller.
  std::string file = testing::fileFor(log, patched);
  EXPECT_NE(file.find(numbers), std::string::npos) << file;
}

// The generator's error is passed on unchanged. A byte after the closing brace makes the input
// unreadable as a whole, and invalid UTF-8 inside a string is refused with the prefixed message
// instead of being handed to the engine.
TEST(PrepareSingboxConfig, GeneratorErrorAndUnreadableCallerConfig) {
  auto entries = std::make_shared<Entries>();
  auto log = testing::memoryLogger(entries);
  ServerConfig c = wireguard();
  c.Protocol = "OpenVPN";
  auto r = prepareSingboxConfig(log, c, testing::policy());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unsupported protocol: OpenVPN");

  c.RawSingboxConfig = "{\"log\": {\"output\": \"/x\"}} ";
  c.RawSingboxConfig.back() = '\xff';  // after the value: not read completely
  ASSERT_FALSE(prepareSingboxConfig(log, c, testing::policy()).ok());

  c.RawSingboxConfig = "{\"log\": {\"output\": \"/x\xff\"}}";
  r = prepareSingboxConfig(log, c, testing::policy());
  ASSERT_FALSE(r.ok()) << "a configuration that cannot be inspected is not handed on";
  EXPECT_TRUE(r.error().message().starts_with("configuration is not a readable JSON object: ")) << r.error().message();
}

TEST(PrepareSingboxConfig, ControllerOnAFreePort) {
  auto entries = std::make_shared<Entries>();
  auto r = prepareSingboxConfig(testing::memoryLogger(entries), wireguard(), testing::policy());
  ASSERT_TRUE(r.ok());
  // The controller listens on loopback at the returned port, and the bytes are compact, with no
  // line breaks.
  EXPECT_GT(r->port, 0);
  json clash = json::parse(r->bytes)["experimental"]["clash_api"];
  EXPECT_EQ(clash["external_controller"], "127.0.0.1:" + std::to_string(r->port));
  EXPECT_EQ(r->bytes.find('\n'), std::string::npos);
  // A fresh secret of 128 bits for each connection, in the file and handed
  // to the traffic reader.
  EXPECT_EQ(r->secret.size(), 32u);
  EXPECT_EQ(clash["secret"], r->secret);
  // A second preparation must produce a different secret. Then no log message or field value from
  // either run may contain the first one.
  auto again = prepareSingboxConfig(testing::memoryLogger(entries), wireguard(), testing::policy());
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->secret, r->secret);
  for (const auto& e : *entries) {
    EXPECT_EQ(e.message.find(r->secret), std::string::npos) << e.message;
    for (const auto& f : e.fields) EXPECT_EQ(f.value.dump().find(r->secret), std::string::npos) << e.message;
  }
  // The machine's own addresses, read at each connection, are refused.
  json guard = json::parse(r->bytes)["route"]["rules"][0];
  EXPECT_EQ(guard["action"], "reject");
  auto own = platform::net::local_addresses();
  ASSERT_TRUE(own.ok());
  for (const std::string& a : own.value()) {
    // A zone suffix such as "%eth0" is dropped before the address is turned into a /32 or /128
    // range.
    std::string plain = a.substr(0, a.find('%'));
    std::string range = plain + (plain.find(':') == std::string::npos ? "/32" : "/128");
    EXPECT_NE(std::find(guard["ip_cidr"].begin(), guard["ip_cidr"].end(), range), guard["ip_cidr"].end()) << range;
  }
}

TEST(WriteSingboxConfig, OwnerOnlyAndReplacesLink) {
  // TMPDIR points at a per-process folder and ProgramData is unset, so the service folder resolves
  // to TMPDIR/korvald, as the path check below asserts. Both changes stay in effect for the rest
  // of the process.
  std::string tmp = std::filesystem::temp_directory_path() / ("singbox-write-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  ::unsetenv("ProgramData");
  std::filesystem::create_directories(tmp + "/korvald");
  std::string victim = tmp + "/victim";
  { std::ofstream(victim) << "keep"; }
  // A link already sits at the configuration's path and points at another file.
  std::filesystem::create_symlink(victim, tmp + "/korvald/korvald-singbox.json");

  auto path = writeSingboxConfig("{\"a\":1}");
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(path.value(), tmp + "/korvald/korvald-singbox.json");
  EXPECT_EQ(singboxConfigPath(), path.value());
  struct stat st {};
  // lstat does not follow links, so a regular file here shows that the link was replaced, not
  // written through. The victim keeps its content, and the new file is owner-only (0600).
  ASSERT_EQ(::lstat(path->c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::readFile(path.value()), "{\"a\":1}");
  EXPECT_EQ(testing::readFile(victim), "keep");
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace korvald::tunnel::singbox
