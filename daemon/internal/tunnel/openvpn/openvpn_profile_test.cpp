#include "tunnel/openvpn/openvpn_profile.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvald::tunnel::openvpn {
namespace {

struct ProfileCase {
  std::string profile;
  /// "" when the profile is accepted.
  std::string error;
};

void PrintTo(const ProfileCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.profile); }

class Refusal : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(Refusal, NamesTheDirectiveAndItsLine) {
  auto checked = checkOpenVPNProfile(std::string_view(GetParam().profile));
  if (GetParam().error.empty()) {
    EXPECT_TRUE(checked.ok()) << checked.error().message();
  } else {
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message(), GetParam().error);
  }
}

std::string notAllowed(const char* name, int line) {
  return "the directive \"" + std::string(name) + "\" (line " + std::to_string(line) + ") is not allowed";
}
std::string namesFile(const char* name, int line) {
  return "the directive \"" + std::string(name) + "\" (line " + std::to_string(line) + ") may not name a file";
}
const std::string kLong(250, 'A');

INSTANTIATE_TEST_SUITE_P(
    Profiles, Refusal,
    ::testing::Values(
        // Usable forms.
        ProfileCase{"client\ndev tun\nremote vpn.example.com 1194\nauth-user-pass\nscript-security 2\nup /x.sh\n", ""},
        ProfileCase{"# plugin /x.so\n; log /x\n\n  # cd /\nremote a\n", ""},
        ProfileCase{"status-version 2\nremote a\nverb 3\nsetenv opt block-outside-dns\n", ""},
        ProfileCase{"remote a # plugin /x.so\nremote b ; log /x\n", ""},
        ProfileCase{"\"remote\" a\n'remote' b\n", ""},
        ProfileCase{"<auth-user-pass>\nu\np\n</auth-user-pass>\nauth-user-pass stdin\naskpass\naskpass \"\"\nremote a\n", ""},
        ProfileCase{"http-proxy h 3128\nhttp-proxy h 3128 auto\nhttp-proxy h 3128 auto-nct\nhttp-proxy h 3128 \"\" basic\n"
                    "<http-proxy-user-pass>\nu\np\n</http-proxy-user-pass>\nsocks-proxy h\nsocks-proxy h 1080\nremote a\n",
                    ""},
        ProfileCase{"<connection>\nremote a\nhttp-proxy h 8080\n</connection>\n", ""},
        ProfileCase{"<ca>\n" + kLong + "plugin /x.so\n</ca>\nremote a\n", ""},
        // The inline forms of what names a file, client transports.
        ProfileCase{"remote a 1194 udp\nproto TCP-client\n<cert>\nC\n</cert>\n<key>\nK\n</key>\n<extra-certs>\nE\n"
                    "</extra-certs>\n<pkcs12>\nP\n</pkcs12>\n<tls-auth>\nT\n</tls-auth>\nkey-direction 1\n<tls-crypt>\nT\n"
                    "</tls-crypt>\n<tls-crypt-v2>\nT\n</tls-crypt-v2>\n<secret>\nS\n</secret>\n<crl-verify>\nR\n"
                    "</crl-verify>\n<peer-fingerprint>\nAB:CD\n</peer-fingerprint>\n",
                    ""},
        ProfileCase{"<connection>\nremote a 443 tcp\n</connection>\nsetenv CLIENT_CERT 0\n", ""},
        // Client directives providers' profiles carry.
        ProfileCase{"client\nremote a 1194\nfloat\ndisable-dco\n", ""},
        // A one-time code the contract cannot carry: refused at once.
        ProfileCase{"client\nremote a\nstatic-challenge \"Enter PIN\" 1\n",
                    "the directive \"static-challenge\" (line 3) asks for a one-time code, which this client cannot give"},
        ProfileCase{"<connection>\nremote a\n</connection>\nsetenv opt static-challenge \"OTP\" 0\n",
                    "the directive \"static-challenge\" (line 4) asks for a one-time code, which this client cannot give"},
        // Not a client's: server and peer-to-peer server modes, and whatever
        // a client does not know.
        ProfileCase{"client\nmode server\n", notAllowed("mode", 2)},
        ProfileCase{"remote a\nserver 10.8.0.0 255.255.255.0\n", notAllowed("server", 2)},
        ProfileCase{"remote a\nserver-bridge\n", notAllowed("server-bridge", 2)},
        ProfileCase{"remote a\ntls-server\n", notAllowed("tls-server", 2)},
        ProfileCase{"remote a\nsetenv opt client-config-dir /etc\n", notAllowed("client-config-dir", 2)},
        ProfileCase{"remote a\nifconfig-pool 10.8.0.4 10.8.0.9\n", notAllowed("ifconfig-pool", 2)},
        ProfileCase{"remote a\npush \"route 10.0.0.0\"\n", notAllowed("push", 2)},
        ProfileCase{"remote a\nclient-to-client\n", notAllowed("client-to-client", 2)},
        ProfileCase{"remote a\nduplicate-cn\n", notAllowed("duplicate-cn", 2)},
        ProfileCase{"remote a\nccd-exclusive\n", notAllowed("ccd-exclusive", 2)},
        ProfileCase{"remote a\nauth-gen-token-secret /root/k\n", notAllowed("auth-gen-token-secret", 2)},
        ProfileCase{"remote a\ndh /root/dh.pem\n", notAllowed("dh", 2)},
        ProfileCase{"remote a\ncapath /root\n", notAllowed("capath", 2)},
        ProfileCase{"remote a\nplugin-x 1\n", notAllowed("plugin-x", 2)},
        ProfileCase{"remote a\n'plu'\"gin\" /x.so\n", notAllowed("plu", 2)},
        ProfileCase{"remote a\nconnection\n", notAllowed("connection", 2)},
        ProfileCase{"remote a\n<remote>\nb\n</remote>\n", notAllowed("remote", 2)},
        ProfileCase{"remote a\n<connection>\nremote b\nmode server\n</connection>\n", notAllowed("mode", 4)},
        ProfileCase{"proto tcp-server\nremote a\n", "the directive \"proto\" (line 1) may not use the transport \"tcp-server\""},
        ProfileCase{"remote a 1194 tcp6-server\n", "the directive \"remote\" (line 1) may not use the transport \"tcp6-server\""},
        ProfileCase{"client\ndev tun\n<ca>\nX\n</ca>\n", "the profile names no remote server"},
        // Every directive that names a file, wherever it stands.
        ProfileCase{"remote a\ncert /root/client.crt\n", namesFile("cert", 2)},
        ProfileCase{"remote a\nkey /root/client.key\n", namesFile("key", 2)},
        ProfileCase{"remote a\nca /root/ca.crt\n", namesFile("ca", 2)},
        ProfileCase{"remote a\nextra-certs /root/x\n", namesFile("extra-certs", 2)},
        ProfileCase{"remote a\npkcs12 /root/x\n", namesFile("pkcs12", 2)},
        ProfileCase{"remote a\ntls-auth /root/x 1\n", namesFile("tls-auth", 2)},
        ProfileCase{"remote a\nTLS-CRYPT /root/x\n", namesFile("tls-crypt", 2)},
        ProfileCase{"remote a\ntls-crypt-v2 /root/x\n", namesFile("tls-crypt-v2", 2)},
        ProfileCase{"remote a\nsecret /root/x\n", namesFile("secret", 2)},
        ProfileCase{"remote a\ncrl-verify /root/x dir\n", namesFile("crl-verify", 2)},
        ProfileCase{"remote a\nsetenv opt ca /root/x\n", namesFile("ca", 2)},
        ProfileCase{"<connection>\nremote a\nkey /root/x\n</connection>\n", namesFile("key", 3)},
        // Refused directives wherever they stand.
        ProfileCase{"client\nplugin /tmp/x.so\n", notAllowed("plugin", 2)},
        ProfileCase{"  \tLOG /etc/cron.d/x\n", notAllowed("log", 1)},
        ProfileCase{"--log-append /x\n", notAllowed("log-append", 1)},
        ProfileCase{"status /x 1\r\n", notAllowed("status", 1)},
        ProfileCase{"writepid /x\n", notAllowed("writepid", 1)},
        ProfileCase{"config /etc/other.conf\n", notAllowed("config", 1)},
        ProfileCase{"cd /etc\n", notAllowed("cd", 1)},
        ProfileCase{"chroot /x\n", notAllowed("chroot", 1)},
        ProfileCase{"tmp-dir /x\n", notAllowed("tmp-dir", 1)},
        ProfileCase{"daemon\n", notAllowed("daemon", 1)},
        ProfileCase{"management 0.0.0.0 7505\n", notAllowed("management", 1)},
        ProfileCase{"Management-Client-Auth\n", notAllowed("management-client-auth", 1)},
        ProfileCase{"<plugin>\n/x.so\n</plugin>\n", notAllowed("plugin", 1)},
        ProfileCase{"\"plugin\" /x.so\n", notAllowed("plugin", 1)},
        ProfileCase{"'cd'/ 1\n", notAllowed("cd", 1)},
        ProfileCase{"plu\\gin /x.so\n", "line 1: a backslash may only come before \\, \" or white space"},
        ProfileCase{"\\plugin /x.so\n", "line 1: a backslash may only come before \\, \" or white space"},
        ProfileCase{"iproute /tmp/fake-ip\n", notAllowed("iproute", 1)},
        ProfileCase{"providers legacy /x\n", notAllowed("providers", 1)},
        ProfileCase{"\xEF\xBB\xBFplugin /x.so\n", notAllowed("plugin", 1)},
        ProfileCase{"\xEF\xBB\xBF\xEF\xBB\xBFplugin /x.so\n", notAllowed("\xEF\xBB\xBFplugin", 1)},
        ProfileCase{"plugin\x0b/x.so\n", notAllowed("plugin", 1)},
        ProfileCase{"setenv opt plugin /x.so\n", notAllowed("plugin", 1)},
        ProfileCase{"SETENV Opt --Writepid /x\n", notAllowed("writepid", 1)},
        ProfileCase{"setenv opt setenv opt daemon\n", notAllowed("daemon", 1)},
        ProfileCase{"setenv   opt\tlog /x\n", notAllowed("log", 1)},
        ProfileCase{"setenv opt status /x\nsetenv opt config /y\n", notAllowed("status", 1)},
        ProfileCase{"remote a\n<connection>\nremote b\ncd /\n</connection>\n", notAllowed("cd", 4)},
        ProfileCase{"<connection>\nsetenv opt plugin /x.so\n</connection>\n", notAllowed("plugin", 2)},
        ProfileCase{"--<plugin>\n/x.so\n</plugin>\n", notAllowed("plugin", 1)},
        // A closing tag at the 256th byte of a long line ends the block there.
        ProfileCase{"<ca>\n" + std::string(255, 'A') + "</ca>\nplugin /x.so\n", notAllowed("plugin", 3)},
        ProfileCase{"<ca>\n" + std::string(255, 'A') + "</ca>\nplugin /x.so\n</ca>\n",
                    "line 4: the inline block </ca> has an unusable name"},
        ProfileCase{"<ca>\n</ca>" + std::string(250, ' ') + "plugin /x.so\n", notAllowed("plugin", 2)},
        // Files read for the server or a proxy.
        ProfileCase{"auth-user-pass /root/secret\n", namesFile("auth-user-pass", 1)},
        ProfileCase{"auth-user-pass\t/root/secret\n", namesFile("auth-user-pass", 1)},
        ProfileCase{"auth-user-pass\f/root/secret\n", namesFile("auth-user-pass", 1)},
        ProfileCase{"setenv opt auth-user-pass /root/secret\n", namesFile("auth-user-pass", 1)},
        ProfileCase{"http-proxy h 3128 /root/secret\n", namesFile("http-proxy", 1)},
        ProfileCase{"http-proxy h 3128 /root/secret basic\n", namesFile("http-proxy", 1)},
        ProfileCase{"socks-proxy h 1080 /root/secret\n", namesFile("socks-proxy", 1)},
        ProfileCase{"<connection>\nremote a\nhttp-proxy h 3128 /root/secret\n</connection>\n", namesFile("http-proxy", 3)},
        ProfileCase{"<connection>\nsocks-proxy h 1 /root/s\n</connection>\n", namesFile("socks-proxy", 2)},
        ProfileCase{"http-proxy-user-pass /root/secret\n", namesFile("http-proxy-user-pass", 1)},
        ProfileCase{"askpass /root/secret\n", namesFile("askpass", 1)},
        ProfileCase{"ASKPASS '/root/secret'\n", namesFile("askpass", 1)},
        // What the engine would refuse, or we could not write back.
        ProfileCase{"remote \"a\n", "line 1: no closing quotation (\")"},
        ProfileCase{"remote 'a\n", "line 1: no closing single quotation (')"},
        ProfileCase{"remote a\\", "line 1: a backslash at the end"},
        ProfileCase{"remote a\\\nplugin /x.so\n", "line 1: a backslash before the line end"},
        ProfileCase{std::string("remote a\0plugin /x.so\n", 22), "line 1: a NUL character"},
        ProfileCase{"#" + std::string(254, 'a') + "plugin /x.so\n", "line 1: longer than the engine reads (255 characters)"},
        ProfileCase{"<ca>\nx\n", "line 1: the inline block <ca> has no </ca>"},
        ProfileCase{"\"<c a>\"\n</c a>\n", "line 1: the inline block <c a> has an unusable name"},
        ProfileCase{"<connection>\n<connection>\n</connection>\n", "line 2: the inline block <connection> has no </connection>"},
        ProfileCase{"<connection>\n" + std::string(255, '#') + "\n</connection>\n",
                    "line 2: longer than 254 characters inside a <connection> block"}));

TEST(OpenVPNProfile, RefusesTargetsOnThisMachine) {
  struct Case {
    std::string profile;
    std::string error;
  };
  const std::string machine = "), which the engine may not reach";
  const Case cases[] = {
      {"remote vpn.example.com 1194\nremote 198.18.0.1\nhttp-proxy proxy.example 3128\nsocks-proxy 10.0.0.1\n", ""},
      {"client\nremote 127.0.0.1 1194\n", "the directive \"remote\" (line 2) names this machine (127.0.0.1" + machine},
      {"remote a\nremote 127.1\n", "the directive \"remote\" (line 2) names this machine (127.1" + machine},
      {"remote a\nhttp-proxy ::1 3128\n", "the directive \"http-proxy\" (line 2) names this machine (::1" + machine},
      {"remote a\nsocks-proxy 192.0.2.10 1080\n",
       "the directive \"socks-proxy\" (line 2) names this machine (192.0.2.10" + machine},
      {"<connection>\nremote 0.0.0.0 443 tcp\n</connection>\n",
       "the directive \"remote\" (line 2) names this machine (0.0.0.0" + machine},
      {"remote a\nsetenv opt REMOTE 127.0.0.2\n", "the directive \"remote\" (line 2) names this machine (127.0.0.2" + machine},
  };
  for (const Case& c : cases) {
    auto profile = readOpenVPNProfile(c.profile);
    ASSERT_TRUE(profile.ok()) << c.profile;
    auto checked = refuseLocalTargets(*profile, {"192.0.2.10"});
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().message();
    } else {
      ASSERT_FALSE(checked.ok()) << c.profile;
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
}

TEST(OpenVPNProfile, NotesWhatEachWrittenLineHolds) {
  auto profile = readOpenVPNProfile("client\n\n# note\nremote a\n<key>\nK1\nK2\n</key>\n<connection>\nremote b\n</connection>\nkeysize 256\n");
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  std::vector<std::optional<WrittenLine>> lines;
  const std::string text = writeOpenVPNProfile(*profile, &lines);
  ASSERT_EQ(lines.size(), static_cast<size_t>(std::count(text.begin(), text.end(), '\n'))) << text;
  auto at = [&](size_t written) { return lines.at(written - 1) ? lines.at(written - 1)->line : 0; };
  auto name = [&](size_t written) { return lines.at(written - 1) ? lines.at(written - 1)->directive : ""; };
  // client, #note, remote, <key>, K1, K2, </key>, <connection>, remote b, </connection>, keysize
  EXPECT_EQ(std::make_pair(at(1), name(1)), std::make_pair(1, std::string("client")));
  EXPECT_FALSE(lines[1]) << "a comment names nothing";
  EXPECT_EQ(std::make_pair(at(3), name(3)), std::make_pair(4, std::string("remote")));
  EXPECT_EQ(std::make_pair(at(4), name(4)), std::make_pair(5, std::string("key")));
  for (size_t inside : {5u, 6u, 7u, 9u, 10u}) EXPECT_FALSE(lines[inside - 1]) << "written line " << inside;
  EXPECT_EQ(std::make_pair(at(8), name(8)), std::make_pair(9, std::string("connection")));
  EXPECT_EQ(std::make_pair(at(11), name(11)), std::make_pair(12, std::string("keysize")));
}

TEST(OpenVPNProfile, WritesTheDirectivesItRead) {
  const std::string text =
      "\xEF\xBB\xBF" "client\r\n  --remote\t'vpn example' 1194 # note\n\"a\\\"b\" c\\ d e\\\\f \"\"\n"
      "setenv opt block-outside-dns\n; a comment\n\n<ca>\n  PEM\n</ca>\n<connection>\n remote x\n</connection>\n";
  auto profile = readOpenVPNProfile(text);
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  EXPECT_EQ(writeOpenVPNProfile(*profile),
            "client\nremote \"vpn example\" 1194\n\"a\\\"b\" \"c d\" \"e\\\\f\" \"\"\nsetenv opt block-outside-dns\n"
            "# a comment\n<ca>\n  PEM\n</ca>\n<connection>\nremote x\n</connection>\n");
  ASSERT_EQ(profile->size(), 7u);
  EXPECT_EQ((*profile)[2].words, (std::vector<std::string>{"a\"b", "c d", "e\\f", ""}));
  EXPECT_EQ((*profile)[2].line, 3);
  EXPECT_EQ((*profile)[5].inlineBody, "  PEM\n");
  EXPECT_EQ((*profile)[6].block.front().words, (std::vector<std::string>{"remote", "x"}));
  EXPECT_EQ((*profile)[6].block.front().line, 11);
}

TEST(OpenVPNProfile, KeepsALongBodyLineAsTheEngineReadsIt) {
  const std::string body = std::string(255, 'A') + "B\n";
  auto profile = readOpenVPNProfile("<pkcs12>\n" + body + "</pkcs12>\n");
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  EXPECT_EQ(profile->front().inlineBody, body);
  EXPECT_EQ(writeOpenVPNProfile(*profile), "<pkcs12>\n" + body + "</pkcs12>\n");
}

TEST(OpenVPNProfile, ReadsAtMostSixteenWordsOfALine) {
  auto profile = readOpenVPNProfile("a 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 \"unclosed\n");
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  EXPECT_EQ(profile->front().words.size(), 16u);
}

TEST(StripAuthUserPass, DropsEveryFormWithoutAFileOrBlock) {
  logging::Logger log;
  auto entries = std::make_shared<std::vector<logging::MemorySink::Entry>>();
  log.set_sink(std::make_unique<logging::MemorySink>(entries));
  auto profile = readOpenVPNProfile(
      "auth-user-pass\nclient\n  auth-user-pass  \r\nauth-user-pass\t\nsetenv opt auth-user-pass\n"
      "auth-user-passes\n<auth-user-pass>\nu\np\n</auth-user-pass>\n<connection>\nauth-user-pass\n</connection>\n");
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  stripAuthUserPass(log, *profile);
  EXPECT_EQ(writeOpenVPNProfile(*profile),
            "client\nauth-user-passes\n<auth-user-pass>\nu\np\n</auth-user-pass>\n<connection>\n</connection>\n");
  EXPECT_EQ(entries->size(), 5u);
  for (const auto& e : *entries) EXPECT_EQ(e.message, "stripped auth-user-pass from config (no credentials provided)");
}

}  // namespace
}  // namespace korvald::tunnel::openvpn
