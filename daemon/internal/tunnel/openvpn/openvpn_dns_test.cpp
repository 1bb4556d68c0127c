/*
 * Table-driven checks of the DNS reading: each case passes log lines, server lists or profile text
 * through one function and compares the result, with SCOPED_TRACE naming the failing case. The
 * cases cover both log line forms, both adapter name forms, replies replaced or continued, words
 * that are no servers, non-literal and repeated servers, the kMaxTunnelDns bound and the verbosity
 * option.
 */
#include "tunnel/openvpn/openvpn_dns.h"

#include <gtest/gtest.h>

namespace korvald::tunnel::openvpn {
namespace {

using Lines = std::vector<std::string>;

// The adapter is found even on a line after the push reply; DNS6 and "dns server" addresses keep
// the reply's order, while DOMAIN, WINS and route options give none.
TEST(OpenVPNDns, ReadsTheAdapterAndTheLastPushReplyFromTheLog) {
  struct Case {
    const char* name;
    Lines log;
    std::string adapter;
    // The expected pushedDns, empty when the last reply names no server.
    Lines pushed;
  } cases[] = {
      {"the management interface's form",
       {"1702834567,,OpenVPN 2.6.3 x86_64-pc-linux-gnu",
        "1702834568,,PUSH: Received control message: 'PUSH_REPLY,redirect-gateway def1,dhcp-option DNS 10.8.0.1,"
        "dhcp-option DOMAIN corp.example,route-gateway 10.8.0.1,dhcp-option DNS6 fd00::53,dns server 0 address "
        "10.8.0.2 10.8.0.3,ifconfig 10.8.0.2 255.255.255.0,peer-id 0'",
        "1702834568,,TUN/TAP device vpn0 opened", "1702834569,,Initialization Sequence Completed"},
       "vpn0",
       {"10.8.0.1", "fd00::53", "10.8.0.2", "10.8.0.3"}},
      {"Windows' adapters",
       {"1702834568,,tap-windows6 device [Local Area Connection 2] opened",
        "1702834568,,PUSH: Received control message: 'PUSH_REPLY,ping 10'"},
       "Local Area Connection 2",
       {}},
      {"wintun", {"1,,wintun device [OpenVPN Wintun] opened"}, "OpenVPN Wintun", {}},
      // A session the engine restarted: only its own reply counts.
      {"a later reply replaces the earlier one",
       {"1,,PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.8.0.1'",
        "2,,PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.9.0.1'"},
       "",
       {"10.9.0.1"}},
      {"a reply in parts",
       {"1,,PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.8.0.1,push-continuation 2'",
        "1,,PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.8.0.2,push-continuation 1'"},
       "",
       {"10.8.0.1", "10.8.0.2"}},
      // The engine's own lines as the text alone; words it does not push
      // this way are no servers.
      {"plain lines and other options",
       {"PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS,dhcp-option WINS 10.8.0.9,route 10.8.0.53,"
        "dhcp-option DNS 10.8.0.1 extra,dns search-domains a.example'",
        "TUN/TAP device tun0 opened"},
       "tun0",
       {}},
      {"nothing pushed", {"1,,Initialization Sequence Completed"}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenVPNLogFacts facts = readOpenVPNLog(c.log);
    EXPECT_EQ(facts.adapter, c.adapter);
    EXPECT_EQ(facts.pushedDns, c.pushed);
  }
}

TEST(OpenVPNDns, PushedBeforeProfileBeforeRequestLiteralsOnly) {
  struct Case {
    const char* name;
    Lines pushed, profile, request, want;
  } cases[] = {
      {"pushed", {"10.8.0.1", "fd00::53"}, {"9.9.9.9"}, {"1.1.1.1"}, {"10.8.0.1", "fd00::53"}},
      {"the profile's", {}, {"9.9.9.9", "9.9.9.9"}, {"1.1.1.1"}, {"9.9.9.9"}},
      {"the request's", {}, {}, {"1.1.1.1", "2606:4700::1111"}, {"1.1.1.1", "2606:4700::1111"}},
      // What a server or caller writes is used only as an address literal.
      {"not literals", {"dns.example", "10.8.0.1;x", "10.8.0.1 validate=yes"}, {"010.1.1.1"}, {"1.1.1.1", "x"},
       {"1.1.1.1"}},
      {"none", {}, {}, {}, {}},
      {"at most the bound",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8", "10.0.0.9"},
       {},
       {},
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tunnelDnsServers(c.pushed, c.profile, c.request), c.want);
  }
}

// The cases show a server inside <connection>, a lower-case "dns6", a directive behind "setenv
// opt" still counting, and "verb 3" or "verb 4" needing no option while "verb 1", "verb x" or no
// verb get one.
TEST(OpenVPNDns, TheProfilesServersAndVerbosity) {
  struct Case {
    const char* profile;
    Lines dns;
    Lines verbosity;
  } cases[] = {
      {"client\nremote s 1194\n", {}, {"--verb", "3"}},
      {"client\nremote s 1194\nverb 1\ndhcp-option DNS 9.9.9.9\n", {"9.9.9.9"}, {"--verb", "3"}},
      {"client\nverb 4\n<connection>\nremote s 1194\ndhcp-option dns6 fd00::9\n</connection>\n", {"fd00::9"}, {}},
      {"client\nremote s 1194\nsetenv opt dhcp-option DNS 9.9.9.9\nverb 3\n", {"9.9.9.9"}, {}},
      {"client\nremote s 1194\nverb x\n", {}, {"--verb", "3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    auto profile = readOpenVPNProfile(c.profile);
    // ASSERT ends the case on a profile that does not parse, since the checks below dereference
    // it.
    ASSERT_TRUE(profile.ok()) << profile.error().message();
    EXPECT_EQ(profileDnsServers(*profile), c.dns);
    EXPECT_EQ(openvpnVerbosityOptions(*profile), c.verbosity);
  }
}

}  // namespace
}  // namespace korvald::tunnel::openvpn
