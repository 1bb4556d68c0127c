/*
 * Tests that Save writes a config Load reads back unchanged, sets file and folder modes, replaces
 * an existing file, leaves out empty optional members and reports a folder it cannot make. It also
 * tests EffectiveJson's text for the defaults and its masking of server secrets. Each test works
 * in its own TempDir, which removes the folder and all it holds when the test ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "config/config.h"
#include "config/temp_dir_for_test.h"

// Designated initializers name only the members a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace korvald::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using Texts = std::vector<std::string>;

// Keeps the permission bits along with the setuid, setgid and sticky bits; a failed stat is
// reported with the path and leaves the zeroed mode, so the caller's comparison fails as well.
unsigned mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Gives the whole file as text, or an empty string when it cannot be opened; the tests print it on
// failure to show what Save wrote.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every list set (Save writes an unset list as an empty one) and texts that
// a careless writer would turn into other types.
Config rich_config() {
  // Starting from Default keeps every member the case does not set at its default, so equality
  // after Load checks the written members and the defaults together.
  Config c = Default();
  // Each of these texts would read back as something else if written as a plain scalar: "true" as
  // a boolean, "1420" as an integer, "~" as null.
  c.SocketPath = "127.0.0.1:6000";
  c.LogLevel = "true";
  c.DefaultProtocol = "1420";
  c.DNS.Strategy = "~";
  c.KillSwitch = true;
  // A negative MTU checks that signed integers round-trip.
  c.MTU = -7;
  // Holds an empty string, a colon-space that YAML reads as a mapping, a backslash path, non-ASCII
  // bytes, "null", and a leading "#" that YAML reads as a comment.
  c.SplitTunnelApps = Texts{"", "a: b", "C:\\Program Files\\app.exe", "caf\xc3\xa9", "null", "#x"};
  c.SingBoxBinary = R"(\\.\pipe\korvald)";
  c.RpcAllowedGroup = "wheel";
  // The ID "0x10" would resolve as a hex integer if it were not quoted.
  ServerEntry full{.ID = "0x10", .Name = "yes", .Port = 443, .Protocols = Texts{"trojan"}, .Premium = true};
  // Reserved takes -1 and 255, the two ends past and at a byte's range, so they must come back
  // exactly as given.
  full.WireGuard = WireGuardEntry{"priv", "pub", "psk", Texts{"0.0.0.0/0", "::/0"}, 25, "10.0.0.2/32",
                                  Texts{"1.1.1.1"}, {-1, 0, 255}};
  full.VlessReality = VlessRealityEntry{"uuid-1", "flow", "sn", "pk", "sid", "fp"};
  full.Trojan = TrojanEntry{"pw", "sni", true, "fp", "ws", "/p", "h"};
  // Protocols is set to an empty list, not left unset, so an explicit empty list must survive the
  // round trip.
  ServerEntry bare{.ID = "bare", .Protocols = Texts{}};
  // An empty AllowedIPs next to a set DNS list checks that the two lists are kept apart.
  bare.WireGuard = WireGuardEntry{.AllowedIPs = Texts{}, .DNS = Texts{"9.9.9.9"}};
  c.Servers = std::vector<ServerEntry>{full, bare};
  return c;
}

TEST(Save, RoundTripsThroughLoad) {
  TempDir dir;
  std::string path = dir.path() + "/config.yaml";
  Config want = rich_config();
  ASSERT_TRUE(Save(want, path).ok());
  auto got = Load(path);
  // On a Load failure both the error and the saved text are shown.
  ASSERT_TRUE(got.ok()) << got.error().message() << "\n" << read_all(path);
  // The whole Config is compared; both sides are printed as EffectiveJson so the differing member
  // can be found.
  EXPECT_TRUE(*got == want) << read_all(path) << "\n got: " << EffectiveJson(*got).dump()
                            << "\nwant: " << EffectiveJson(want).dump();
}

TEST(Save, FileIsOwnerOnlyAndFoldersAre0755) {
  TempDir dir;
  std::string path = dir.path() + "/a/b/config.yaml";
  // With umask 077 a plain mkdir with 0755 would give 0700, so expecting 0755 shows that Save sets
  // the folder modes itself.
  mode_t old = umask(077);
  auto saved = Save(Default(), path);
  // The umask is put back before any ASSERT can return early and leave it changed for the other
  // tests.
  umask(old);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir.path() + "/a"), 0755u);
  EXPECT_EQ(mode_of(dir.path() + "/a/b"), 0755u);
}

TEST(Save, ReplacesAnExistingFileAndItsMode) {
  TempDir dir;
  std::string path = dir.write("config.yaml", "mtu: 1\n");
  // A readable 0644 file checks that Save tightens an existing file to 0600 instead of keeping its
  // mode.
  chmod(path.c_str(), 0644);
  Config c = Default();
  c.MTU = 1380;
  ASSERT_TRUE(Save(c, path).ok());
  EXPECT_EQ(mode_of(path), 0600u);
  auto got = Load(path);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->MTU, 1380);
}

TEST(Save, LeavesOutEmptyOptionalMembers) {
  TempDir dir;
  std::string path = dir.path() + "/config.yaml";
  Config c = Default();
  ServerEntry e{.ID = "x"};
  e.WireGuard = WireGuardEntry{.PrivateKey = "k"};
  e.Trojan = TrojanEntry{.Password = "p"};
  c.Servers = std::vector<ServerEntry>{e};
  ASSERT_TRUE(Save(c, path).ok());
  std::string text = read_all(path);
  // The indented "dns:" picks out the WireGuard member, not the top-level DNS section.
  for (const char* absent : {"preshared_key", "\n      dns:", "vless_reality", "fingerprint", "transport_"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
  }
  // An unset AllowedIPs is written as an empty list and Reserved as three zeros, while an empty
  // SNI is still written.
  for (const char* present : {"private_key: k", "allowed_ips: []", "reserved: [0, 0, 0]", "password: p", "sni: "}) {
    EXPECT_NE(text.find(present), std::string::npos) << present << "\n" << text;
  }
}

TEST(Save, FailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  // A regular file where a folder is needed makes mkdir fail with "not a directory", in the
  // lower-case form sys_error gives.
  std::string blocker = dir.write("file", "x");
  auto saved = Save(Default(), blocker + "/sub/config.yaml");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "mkdir " + blocker + "/sub: not a directory");
}

TEST(EffectiveJson, DefaultsWithNullForUnsetLists) {
  // ProgramData is fixed so ConfigDir comes out as "/pd/korvald" whatever the machine has set.
  ScopedEnv env("ProgramData", "/pd");
  EXPECT_EQ(EffectiveJson(Default()).dump(),
            R"({"SocketPath":"\\\\.\\pipe\\korvald","LogLevel":"info","DefaultProtocol":"wireguard",)"
            R"("DNS":{"Servers":["https://1.1.1.1/dns-query","https://8.8.8.8/dns-query"],)"
            R"("FallbackServers":["https://9.9.9.9/dns-query","https://1.0.0.1/dns-query"],)"
            R"("Strategy":"prefer_ipv4"},"KillSwitch":false,"AutoConnect":false,"MTU":1420,)"
            R"("SplitTunnelApps":null,"Servers":null,"SingBoxBinary":"","ConfigDir":"/pd/korvald",)"
            R"("RpcAllowedGroup":"korvald","TunnelCheckURL":"https://www.gstatic.com/generate_204"})");
}

// Private keys, preshared keys, UUIDs and passwords become eight asterisks, while public keys and
// SNI stay readable.
TEST(EffectiveJson, MasksSecretsOfServerEntries) {
  Config c = Default();
  ServerEntry secret{.ID = "s"};
  secret.WireGuard = WireGuardEntry{.PrivateKey = "priv", .PublicKey = "pub", .PresharedKey = "psk"};
  secret.VlessReality = VlessRealityEntry{.UUID = "uuid", .PublicKey = "rk"};
  secret.Trojan = TrojanEntry{.Password = "pw", .SNI = "sni"};
  ServerEntry empty{.ID = "e"};
  empty.WireGuard = WireGuardEntry{};
  c.Servers = std::vector<ServerEntry>{secret, empty};
  auto servers = EffectiveJson(c)["Servers"];
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0]["WireGuard"].dump(),
            R"({"PrivateKey":"********","PublicKey":"pub","PresharedKey":"********","AllowedIPs":null,)"
            R"("PersistentKeepalive":0,"LocalAddress":"","DNS":null,"Reserved":[0,0,0]})");
  EXPECT_EQ(servers[0]["VlessReality"]["UUID"], "********");
  EXPECT_EQ(servers[0]["VlessReality"]["PublicKey"], "rk");
  EXPECT_EQ(servers[0]["Trojan"]["Password"], "********");
  EXPECT_EQ(servers[0]["Trojan"]["SNI"], "sni");
  // An empty key stays empty rather than masked, and unset protocol entries show as null.
  EXPECT_EQ(servers[1].dump(),
            R"({"ID":"e","Name":"","Hostname":"","IP":"","Port":0,"CountryCode":"","CountryName":"","City":"",)"
            R"("Protocols":null,"Premium":false,"WireGuard":{"PrivateKey":"","PublicKey":"","PresharedKey":"",)"
            R"("AllowedIPs":null,"PersistentKeepalive":0,"LocalAddress":"","DNS":null,"Reserved":[0,0,0]},)"
            R"("VlessReality":null,"Trojan":null})");
  // The private key's text must appear nowhere in the output.
  EXPECT_EQ(EffectiveJson(c).dump().find("priv"), std::string::npos);
}

}  // namespace
}  // namespace korvald::config
