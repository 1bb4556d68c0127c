/*
 * Checks the arguments openvpnLeakGuardOptions adds for each combination of profile, DNS servers,
 * IPv6 present or absent and target system, and checks which address lists hasIPv6 counts as
 * having IPv6.
 */
#include "tunnel/openvpn/openvpn_leak_guard.h"

#include <gtest/gtest.h>

namespace korvald::tunnel::openvpn {
namespace {

using Args = std::vector<std::string>;

TEST(OpenVPNLeakGuard, OptionsPerProfileAndSystem) {
  struct Case {
    const char* name;
    const char* profile;
    // Of several servers, only the IPv4 one appears in the expected --dhcp-option, as the
    // connection-block case shows.
    Args dns;
    Args windows;
    Args linux;
  } cases[] = {
      {"a full tunnel of its own", "client\nremote s 1194\nredirect-gateway def1\n", {"10.8.0.1"},
       {"--redirect-gateway", "ipv6", "--block-outside-dns", "--dhcp-option", "DNS", "10.8.0.1"},
       {"--redirect-gateway", "ipv6"}},
      // Without a redirect of its own its IPv4 routes stay the profile's.
      {"routes only", "client\nremote s 1194\nroute 10.1.0.0 255.255.0.0\n", {},
       {"--redirect-gateway", "ipv6", "!ipv4", "--block-outside-dns"}, {"--redirect-gateway", "ipv6", "!ipv4"}},
      // The profile's own filter and DNS servers are not given twice, in
      // any spelling the engine reads.
      {"own dns settings", "client\nremote s 1194\n--Block-Outside-DNS\nsetenv opt dhcp-option dns 9.9.9.9\n",
       {"10.8.0.1"}, {"--redirect-gateway", "ipv6", "!ipv4"}, {"--redirect-gateway", "ipv6", "!ipv4"}},
      {"inside a connection block", "client\n<connection>\nremote s 1194\nredirect-gateway def1\n</connection>\n",
       {"10.8.0.1", "fd00::1", "dns.example"},
       {"--redirect-gateway", "ipv6", "--block-outside-dns", "--dhcp-option", "DNS", "10.8.0.1"},
       {"--redirect-gateway", "ipv6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto profile = readOpenVPNProfile(c.profile);
    ASSERT_TRUE(profile.ok()) << profile.error().message();
    EXPECT_EQ(openvpnLeakGuardOptions(*profile, c.dns, true, EngineSystem::Windows), c.windows);
    EXPECT_EQ(openvpnLeakGuardOptions(*profile, c.dns, true, EngineSystem::Linux), c.linux);
    // A machine without IPv6: nothing to route, the lookups' part alone.
    Args withoutIPv6(c.windows.begin() + static_cast<std::ptrdiff_t>(c.linux.size()), c.windows.end());
    EXPECT_EQ(openvpnLeakGuardOptions(*profile, c.dns, false, EngineSystem::Windows), withoutIPv6);
    // On Linux the options are routing only, so without IPv6 nothing is added.
    EXPECT_EQ(openvpnLeakGuardOptions(*profile, c.dns, false, EngineSystem::Linux), Args{});
  }
  EXPECT_EQ(kThisEngineSystem, EngineSystem::Linux);
}

TEST(OpenVPNLeakGuard, MachineHasIPv6) {
  EXPECT_FALSE(hasIPv6({}));
  // The loopback ::1 alone does not count, but the link-local fe80::1 on the next line does.
  EXPECT_FALSE(hasIPv6({"127.0.0.1", "::1", "198.18.0.2"}));
  EXPECT_TRUE(hasIPv6({"127.0.0.1", "::1", "fe80::1"}));
  EXPECT_TRUE(hasIPv6({"2001:db8:1::2"}));
}

}  // namespace
}  // namespace korvald::tunnel::openvpn
