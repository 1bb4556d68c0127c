/*
 * Checks checkOpenVPNProfile against a table of profiles, each either accepted or refused with one
 * exact message naming the directive and its line. It also checks which auth-user-pass lines
 * stripAuthUserPass drops and that it logs one entry per dropped line.
 */
#include "tunnel/openvpn_profile.h"

#include <gtest/gtest.h>

namespace korvald::tunnel {
namespace {

struct ProfileCase {
  const char* profile;
  /// "" when the profile is accepted.
  const char* error;
};

class Refusal : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(Refusal, NamesTheDirectiveAndItsLine) {
  auto checked = checkOpenVPNProfile(GetParam().profile);
  // An empty error string marks a profile that must pass.
  if (*GetParam().error == '\0') {
    EXPECT_TRUE(checked.ok()) << checked.error().message();
  } else {
    ASSERT_FALSE(checked.ok());
    // The whole message is compared, so any change of wording breaks these cases.
    EXPECT_EQ(checked.error().message(), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, Refusal,
    ::testing::Values(
        ProfileCase{"client\ndev tun\nremote vpn.example.com 1194\nauth-user-pass\nscript-security 2\nup /x.sh\n", ""},
        ProfileCase{"# plugin /x.so\n; log /x\n\n", ""},
        ProfileCase{"status-version 2\nlogin-retry 3\nverb 3\n", ""},
        ProfileCase{"client\nplugin /tmp/x.so\n", "the directive \"plugin\" (line 2) is not allowed"},
        ProfileCase{"  \tLOG /etc/cron.d/x\n", "the directive \"log\" (line 1) is not allowed"},
        ProfileCase{"--log-append /x\n", "the directive \"log-append\" (line 1) is not allowed"},
        ProfileCase{"status /x 1\r\n", "the directive \"status\" (line 1) is not allowed"},
        ProfileCase{"writepid /x\n", "the directive \"writepid\" (line 1) is not allowed"},
        ProfileCase{"config /etc/other.conf\n", "the directive \"config\" (line 1) is not allowed"},
        ProfileCase{"cd /etc\n", "the directive \"cd\" (line 1) is not allowed"},
        ProfileCase{"chroot /x\n", "the directive \"chroot\" (line 1) is not allowed"},
        ProfileCase{"tmp-dir /x\n", "the directive \"tmp-dir\" (line 1) is not allowed"},
        ProfileCase{"daemon\n", "the directive \"daemon\" (line 1) is not allowed"},
        ProfileCase{"management 0.0.0.0 7505\n", "the directive \"management\" (line 1) is not allowed"},
        ProfileCase{"Management-Client-Auth\n", "the directive \"management-client-auth\" (line 1) is not allowed"},
        ProfileCase{"<plugin>\n/x.so\n</plugin>\n", "the directive \"plugin\" (line 1) is not allowed"},
        ProfileCase{"\"plugin\" /x.so\n", "the directive \"plugin\" (line 1) is not allowed"},
        ProfileCase{"iproute /tmp/fake-ip\n", "the directive \"iproute\" (line 1) is not allowed"},
        ProfileCase{"providers legacy /x\n", "the directive \"providers\" (line 1) is not allowed"},
        ProfileCase{"<connection>\nremote a\ncd /\n</connection>\n", "the directive \"cd\" (line 3) is not allowed"}));

TEST(StripAuthUserPass, DropsOnlyTheBareAndBlankSeparatedForms) {
  logging::Logger log;
  auto entries = std::make_shared<std::vector<logging::MemorySink::Entry>>();
  log.set_sink(std::make_unique<logging::MemorySink>(entries));
  // After trimming, only the bare name and the name followed by a space are dropped: three lines,
  // hence three log entries. A tab separator and a longer word are kept.
  EXPECT_EQ(stripAuthUserPass(log, "auth-user-pass\nclient\n  auth-user-pass  \r\nauth-user-pass f\nauth-user-pass\tf\n"
                                   "auth-user-passes\n"),
            "client\nauth-user-pass\tf\nauth-user-passes\n");
  EXPECT_EQ(entries->size(), 3u);
  // With nothing to drop, the text comes back unchanged, including its CRLF and the missing final
  // line feed.
  EXPECT_EQ(stripAuthUserPass(log, "client\r\nremote a"), "client\r\nremote a");
}

}  // namespace
}  // namespace korvald::tunnel
