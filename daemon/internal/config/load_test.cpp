/*
 * Tests Load from a table of cases. Each case writes YAML into a temporary folder, loads it, and
 * expects either failure or Default() changed by the case's edit. Further tests pin exact error
 * texts, the refusal of missing files, of folders and of files others may write, the built-in
 * values, and how the config folder follows ProgramData.
 */
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/temp_dir_for_test.h"

// Designated initializers name only the members a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace korvald::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using Texts = std::vector<std::string>;

// One table row. The name is printed when a check fails, so it should say which rule the case
// covers.
struct LoadCase {
  const char* name;
  std::string yaml;
  // Applied to Default() to give the expected result; null: the load fails.
  std::function<void(Config&)> expect;
};

// Marks a row whose load must fail; EdgeCases tests for an empty std::function.
const auto kFails = nullptr;

std::vector<LoadCase> cases() {
  // Every row starts from Default(), so an edit that changes nothing means the file left every
  // default in place.
  return {
      {"empty file", "", [](Config&) {}},
      {"only a comment", "# nothing here\n", [](Config&) {}},
      {"null document", "~\n", [](Config&) {}},
      {"only mtu", "mtu: 1380\n", [](Config& c) { c.MTU = 1380; }},
      {"dns strategy only keeps both lists", "dns:\n  strategy: prefer_ipv6\n",
       [](Config& c) { c.DNS.Strategy = "prefer_ipv6"; }},
      {"a list replaces the whole default", "dns:\n  servers: [\"https://9.9.9.9/dns-query\"]\n",
       [](Config& c) { c.DNS.Servers = Texts{"https://9.9.9.9/dns-query"}; }},
      {"split tunnel list of one", "split_tunnel_apps:\n  - firefox.exe\n",
       [](Config& c) { c.SplitTunnelApps = Texts{"firefox.exe"}; }},
      {"empty list is set, not null", "split_tunnel_apps: []\n", [](Config& c) { c.SplitTunnelApps = Texts{}; }},
      {"null unsets a list", "dns:\n  fallback_servers: ~\n", [](Config& c) { c.DNS.FallbackServers.reset(); }},
      {"null leaves a scalar and a section", "mtu: ~\nlog_level:\ndns: ~\n", [](Config&) {}},
      {"word for mtu fails the whole file", "log_level: debug\nmtu: big\n", kFails},
      {"quoted number is text, not a number", "mtu: \"1380\"\n", kFails},
      {"fraction for mtu", "mtu: 13.5\n", kFails},
      {"mtu out of range", "mtu: 9223372036854775808\n", kFails},
      {"negative and hex integers", "mtu: -1\nservers:\n  - port: 0x1bb\n",
       [](Config& c) {
         // -1 is accepted: decoding checks only that the value fits int64, not a range for MTU.
         c.MTU = -1;
         // 0x1bb is read as a hex integer, which equals 443. The other members of the entry stay
         // at their in-class defaults.
         c.Servers = std::vector<ServerEntry>{{.Port = 443}};
       }},
      {"whole float is a number", "mtu: 1e3\n", [](Config& c) { c.MTU = 1000; }},
      {"unknown key ignored beside valid ones", "colour: blue\nkill_switch: true\n",
       [](Config& c) { c.KillSwitch = true; }},
      {"keys match letter case exactly", "MTU: 1380\nKill_Switch: true\n", [](Config&) {}},
      {"YAML 1.1 words for a bool", "kill_switch: yes\nauto_connect: On\n",
       [](Config& c) { c.KillSwitch = c.AutoConnect = true; }},
      {"quoted true is not a bool", "kill_switch: \"true\"\n", kFails},
      {"other word for a bool", "auto_connect: maybe\n", kFails},
      {"number for a text keeps its digits", "socket_path: 127.0.0.1:6000\nlog_level: 5\n",
       [](Config& c) {
         // A plain scalar that looks like an address or number still decodes into a text member as
         // written. For example, 5 becomes the text "5".
         c.SocketPath = "127.0.0.1:6000";
         c.LogLevel = "5";
       }},
      {"list for a text", "log_level: [debug]\n", kFails},
      {"list for a section", "dns: [a, b]\n", kFails},
      {"text for a list", "split_tunnel_apps: firefox.exe\n", kFails},
      {"nested list in a text list", "split_tunnel_apps: [[a]]\n", kFails},
      {"text for the servers list", "servers: none\n", kFails},
      {"document is a list", "- mtu: 1380\n", kFails},
      {"document is a text", "hello\n", kFails},
      {"malformed YAML", "mtu: [1380\n", kFails},
      {"duplicate key at the top", "mtu: 1380\nmtu: 1400\n", kFails},
      {"duplicate unknown key at the top", "extra: 1\nextra: 2\n", kFails},
      {"duplicate key inside dns", "dns:\n  strategy: a\n  strategy: b\n", kFails},
      {"duplicate key inside a server entry", "servers:\n  - id: a\n    name: x\n    id: b\n", kFails},
      {"duplicate key inside wireguard", "servers:\n  - wireguard: {public_key: a, public_key: b}\n", kFails},
      {"full server entry",
       "servers:\n"
       "  - id: de-1\n    name: Frankfurt\n    hostname: de1.example.net\n    ip: 203.0.113.7\n    port: 51820\n"
       "    country_code: DE\n    country_name: Germany\n    city: Frankfurt\n    protocols: [wireguard, trojan]\n"
       "    premium: true\n"
       "    wireguard:\n      private_key: cHJpdmF0ZQ==\n      public_key: cHVibGlj\n      preshared_key: cHNr\n"
       "      allowed_ips: [0.0.0.0/0]\n      persistent_keepalive: 25\n      local_address: 10.7.0.2/32\n"
       "      dns: [1.1.1.1]\n      reserved: [1, 2, 3]\n"
       "    vless_reality: {uuid: u-1, flow: xtls-rprx-vision, server_name: www.example.com, public_key: rk,"
       " short_id: ab, fingerprint: chrome}\n"
       "    trojan: {password: pw, sni: t.example.com, skip_cert_verify: true, fingerprint: firefox,"
       " transport_type: ws, transport_path: /ws, transport_host: cdn.example.com}\n",
       [](Config& c) {
         // Designated initializers name only the members this entry sets; the three protocol
         // entries are filled in below.
         ServerEntry e{.ID = "de-1",
                       .Name = "Frankfurt",
                       .Hostname = "de1.example.net",
                       .IP = "203.0.113.7",
                       .Port = 51820,
                       .CountryCode = "DE",
                       .CountryName = "Germany",
                       .City = "Frankfurt",
                       .Protocols = Texts{"wireguard", "trojan"},
                       .Premium = true};
         // Positional aggregate initialization, so the values must follow WireGuardEntry's
         // declaration order, with Reserved last.
         e.WireGuard = WireGuardEntry{"cHJpdmF0ZQ==", "cHVibGlj", "cHNr", Texts{"0.0.0.0/0"}, 25, "10.7.0.2/32",
                                      Texts{"1.1.1.1"}, {1, 2, 3}};
         e.VlessReality = VlessRealityEntry{"u-1", "xtls-rprx-vision", "www.example.com", "rk", "ab", "chrome"};
         e.Trojan = TrojanEntry{"pw", "t.example.com", true, "firefox", "ws", "/ws", "cdn.example.com"};
         // The expected list holds only this entry, since a list in the file replaces the whole
         // default rather than merging with it.
         c.Servers = std::vector<ServerEntry>{e};
       }},
      {"null entries and elements", "servers:\n  - ~\n  - {id: b, wireguard: ~}\n",
       [](Config& c) { c.Servers = std::vector<ServerEntry>{{}, {.ID = "b"}}; }},
      {"reserved with two numbers", "servers:\n  - wireguard: {reserved: [1, 2]}\n", kFails},
      {"reserved with four numbers", "servers:\n  - wireguard: {reserved: [1, 2, 3, 4]}\n", kFails},
      {"reserved with a word", "servers:\n  - wireguard: {reserved: [1, x, 3]}\n", kFails},
      {"allowed group", "rpc_allowed_group: wheel\n", [](Config& c) { c.RpcAllowedGroup = "wheel"; }},
      {"tunnel check", "tunnel_check_url: http://192.0.2.7/\n", [](Config& c) { c.TunnelCheckURL = "http://192.0.2.7/"; }},
      {"tunnel check off", "tunnel_check_url: \"\"\n", [](Config& c) { c.TunnelCheckURL = ""; }},
      {"alias bomb", [] {
         // a0 holds 10 scalars, and each later anchor lists 10 aliases of the one before. Through
         // a7 the text stands for about 10^8 scalars. The duplicate-key walk follows aliases,
         // passes its 100,000-visit limit around a4, and aborts the load.
         std::string y = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
         for (int i = 1; i < 8; ++i) {
           std::string prev = "*a" + std::to_string(i - 1);
           y += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
           for (int k = 0; k < 9; ++k) y += ", " + prev;
           y += "]\n";
         }
         return y;
       }(), kFails},
      {"anchors and aliases", "dns:\n  servers: &s [a]\n  fallback_servers: *s\n",
       [](Config& c) { c.DNS.Servers = c.DNS.FallbackServers = Texts{"a"}; }},
  };
}

// Runs every row against the same file name in one folder, so each write replaces the previous
// case's file.
TEST(Load, EdgeCases) {
  TempDir dir;
  for (const auto& c : cases()) {
    std::string path = dir.write("config.yaml", c.yaml);
    auto got = Load(path);
    if (!c.expect) {
      EXPECT_FALSE(got.ok()) << c.name;
      continue;
    }
    // ASSERT stops the whole loop at the first unexpected failure and prints the load's error
    // text.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    Config want = Default();
    c.expect(want);
    // On a mismatch, both sides are printed through EffectiveJson, so secret members appear masked
    // in the test log.
    EXPECT_TRUE(*got == want) << c.name << "\n got: " << EffectiveJson(*got).dump()
                              << "\nwant: " << EffectiveJson(want).dump();
  }
}

// Pins the exact messages of a type mismatch, a duplicate key, a document that is not a mapping,
// and a wrong array length. Only the first three are collected into the unmarshal-errors list.
TEST(Load, ErrorTexts) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"log_level: debug\nmtu: big\n", "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `big` into int64"},
      {"dns:\n  strategy: a\n  strategy: b\n",
       "yaml: unmarshal errors:\n  line 3: mapping key \"strategy\" already defined at line 2"},
      {"- a\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.Config"},
      {"servers:\n  - wireguard: {reserved: [1, 2]}\n", "yaml: invalid array: want 3 elements but got 2"},
  };
  for (const auto& [yaml, want] : texts) {
    auto got = Load(dir.write("config.yaml", yaml));
    ASSERT_FALSE(got.ok()) << yaml;
    EXPECT_EQ(got.error().message(), want);
  }
  auto malformed = Load(dir.write("config.yaml", "mtu: [1380\n"));
  ASSERT_FALSE(malformed.ok());
  // rfind with position 0 is a prefix test. Only the start of the malformed-YAML message is fixed,
  // because the rest comes from the parser.
  EXPECT_EQ(malformed.error().message().rfind("yaml: line ", 0), 0u) << malformed.error().message();
}

TEST(Load, MissingFileFailsWithTheReadersError) {
  TempDir dir;
  auto got = Load(dir.path() + "/absent.yaml");
  ASSERT_FALSE(got.ok());
  // Load passes the reader's error text through unchanged.
  EXPECT_EQ(got.error().message(), "open " + dir.path() + "/absent.yaml: no such file or directory");
}

TEST(Load, AFileOthersMayChangeIsNotRead) {
  TempDir dir;
  std::string writable = dir.write("config.yaml", "singbox_binary: /tmp/planted\n");
  // 0666 lets group and others write the file, which is reason enough to refuse it even though its
  // content is valid.
  ASSERT_EQ(::chmod(writable.c_str(), 0666), 0);
  auto got = Load(writable);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "read " + writable + ": " + writable + " is writable by group or others");

  std::string open = dir.path() + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  // chmod after mkdir because the umask may narrow mkdir's 0777. The folder must truly be writable
  // by others for the check to be exercised.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  std::string inOpen = open + "/config.yaml";
  { std::ofstream(inOpen) << "mtu: 1380\n"; }
  auto refused = Load(inOpen);
  ASSERT_FALSE(refused.ok());
  // The error names the open folder, not the file, showing that the containing folder is checked
  // as well.
  EXPECT_EQ(refused.error().message(), "read " + inOpen + ": " + open + " is writable by group or others");
}

TEST(Load, FolderIsNoFile) {
  TempDir dir;
  auto got = Load(dir.path());
  ASSERT_FALSE(got.ok());
  // A folder path fails as not a regular file, not as a YAML error.
  EXPECT_EQ(got.error().message(), "read " + dir.path() + ": not a regular file");
}

TEST(Default, BuiltInValues) {
  // Fixes ProgramData so ConfigDir has a known value; the guard restores it when the test ends.
  ScopedEnv env("ProgramData", "/pd");
  Config c = Default();
  EXPECT_EQ(c.SocketPath, R"(\\.\pipe\korvald)");
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.DefaultProtocol, "wireguard");
  EXPECT_EQ(c.DNS.Servers, (Texts{"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"}));
  EXPECT_EQ(c.DNS.FallbackServers, (Texts{"https://9.9.9.9/dns-query", "https://1.0.0.1/dns-query"}));
  EXPECT_EQ(c.DNS.Strategy, "prefer_ipv4");
  EXPECT_FALSE(c.KillSwitch);
  EXPECT_FALSE(c.AutoConnect);
  EXPECT_EQ(c.MTU, 1420);
  EXPECT_FALSE(c.SplitTunnelApps.has_value());
  EXPECT_FALSE(c.Servers.has_value());
  EXPECT_EQ(c.SingBoxBinary, "");
  EXPECT_EQ(c.ConfigDir, "/pd/korvald");
  EXPECT_EQ(c.RpcAllowedGroup, "korvald");
  EXPECT_EQ(c.TunnelCheckURL, "https://www.gstatic.com/generate_204");
}

TEST(DefaultConfigDir, FollowsProgramData) {
  const std::vector<std::pair<const char*, std::string>> table = {
      {nullptr, "korvald"}, {"", "korvald"}, {"/pd", "/pd/korvald"}, {"/pd/", "/pd/korvald"}};
  for (const auto& [value, want] : table) {
    ScopedEnv env("ProgramData", value);
    EXPECT_EQ(defaultConfigDir(), want) << (value ? value : "(unset)");
  }
}

}  // namespace
}  // namespace korvald::config
