/*
 * Tests the route functions against testing::StandInMachine. answer() sets the output and exit
 * status a tool gives, and calls() lists every tool run with its arguments. The tests check the
 * exact argument lists, that a failed add carries the tool's output into its error, and that
 * removals ignore the tool's outcome. They also check that input which is not a literal of its
 * kind is refused with no tool run.
 */
#include "network/routes.h"

#include "network/address.h"
#include "network/testing/stand_in_machine.h"

namespace korvald::network {
namespace {

using testing::Call;
using testing::powershell;
using testing::testdata;

// A copy of kDefaultGatewayScript, so any change to the script fails the call comparison.
constexpr const char* kGatewayScript =
    "Get-NetRoute -DestinationPrefix 0.0.0.0/0 -AddressFamily IPv4 -ErrorAction SilentlyContinue | "
    "Select-Object -ExpandProperty NextHop -First 1";

class Routes : public testing::StandInMachine {};

TEST_F(Routes, AddHostRouteRunsRouteAdd) {
  ASSERT_TRUE(AddHostRoute("203.0.113.7", "192.168.1.1").ok());
  // The add returns ok here, so only the recorded call is checked.
  EXPECT_EQ(calls(), (std::vector<Call>{{"route", {"add", "203.0.113.7", "mask", "255.255.255.255", "192.168.1.1"}}}));
}

TEST_F(Routes, AddHostRouteFailureCarriesTheOutput) {
  // Exit status 1 gives an error of the form "exit status 1, output: ...", with the output
  // untrimmed and its CR LF kept.
  answer("route", "^add ", "The route addition failed: The object already exists.\r\n", 1);
  auto st = AddHostRoute("203.0.113.7", "192.168.1.1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed to add host route for 203.0.113.7 via 192.168.1.1: exit status 1, output: "
            "The route addition failed: The object already exists.\r\n");
}

TEST_F(Routes, RemoveHostRouteIgnoresTheToolsOutcome) {
  answer("route", "^delete ", "The route deletion failed: Element not found.\r\n", 1);
  // Exit status 1 still gives ok; only bad input makes a removal fail.
  EXPECT_TRUE(RemoveHostRoute("203.0.113.7", "192.168.1.1").ok());
  // With its mask and gateway: the user's own route to the address stays.
  EXPECT_EQ(calls(), (std::vector<Call>{{"route", {"delete", "203.0.113.7", "mask", "255.255.255.255", "192.168.1.1"}}}));
}

// Text that is not a plain IPv4 literal never reaches route: names would be
// resolved, and other forms read differently than they look (a leading zero
// is octal to Windows, "10.1" is 10.0.0.1).
const char* const kNotIPv4[] = {
    "",           "10.0.0",      "10.0.0.256",  "+10.0.0.1",      "10.0.0.1 ",  " 10.0.0.1", "010.0.0.1",
    "10.1",       "0x0a.0.0.1",  "10.0.0.1/32", "10.0.0.1;calc",  "vpn.example.com",          "::1",
    "1.2.3.4\n",  "-p",          "10.0.0.1 mask 0.0.0.0",         "1.2.3.4.5",  "1..2.3"};

// Each bad text is tried in every position that takes an IPv4 address. The message shows which
// check refused it.
TEST_F(Routes, RefusesAnythingButAnIPv4Literal) {
  for (const char* bad : kNotIPv4) {
    SCOPED_TRACE(quote_text(bad));
    EXPECT_FALSE(is_ipv4_literal(bad));
    auto as_server = AddHostRoute(bad, "192.168.1.1");
    ASSERT_FALSE(as_server.ok());
    EXPECT_NE(as_server.error().message().find("invalid server address"), std::string::npos)
        << as_server.error().message();
    auto as_gateway = AddHostRoute("203.0.113.7", bad);
    ASSERT_FALSE(as_gateway.ok());
    EXPECT_NE(as_gateway.error().message().find("invalid gateway address"), std::string::npos)
        << as_gateway.error().message();
    // RemoveHalfDefaultRoute gets a valid half-default destination, so its gateway check is the
    // one that refuses.
    for (auto removed : {RemoveHostRoute(bad, "192.168.1.1"), RemoveHostRoute("203.0.113.7", bad),
                         RemoveHalfDefaultRoute({"0.0.0.0", bad})}) {
      ASSERT_FALSE(removed.ok());
      EXPECT_NE(removed.error().message().find("not an IPv4 address"), std::string::npos);
    }
  }
  EXPECT_TRUE(calls().empty());
}

TEST(Address, AcceptsEveryDottedQuad) {
  for (const char* good : {"0.0.0.0", "255.255.255.255", "1.2.3.4", "192.168.100.200", "10.0.0.1"}) {
    EXPECT_TRUE(is_ipv4_literal(good)) << good;
  }
}

TEST_F(Routes, GetDefaultGatewayRunsTheQuery) {
  answer("powershell", "Get-NetRoute", testdata("gateway.txt"));
  auto gw = GetDefaultGateway();
  ASSERT_TRUE(gw.ok()) << gw.error().message();
  EXPECT_EQ(gw.value(), "192.168.1.1");
  EXPECT_EQ(calls(), (std::vector<Call>{powershell(kGatewayScript)}));
}

TEST_F(Routes, GetDefaultGatewayOutcomes) {
  struct Case {
    const char* name;
    std::string out;
    int exit;
    std::string err;
    std::string want;  // the gateway, or the error text
    bool ok;
  };
  // Empty output, blank lines and the on-link-only data end in the no-gateway error. Padding is
  // trimmed. A failed run keeps its raw output followed by standard error.
  const Case cases[] = {
      {"on-link only", testdata("gateway_onlink.txt"), 0, "", "no default gateway found on Windows", false},
      {"no route", "", 0, "", "no default gateway found on Windows", false},
      {"blank lines", "\r\n  \r\n", 0, "", "no default gateway found on Windows", false},
      {"padded", "  10.0.0.1\t\r\n", 0, "", "10.0.0.1", true},
      {"failed", "", 1, "Get-NetRoute : Access is denied.\r\n",
       "failed to query default gateway on Windows: exit status 1, output: Get-NetRoute : Access is denied.\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset by hand so that each case starts afresh.
    TearDown();
    SetUp();
    answer("powershell", "Get-NetRoute", c.out, c.exit, c.err);
    auto gw = GetDefaultGateway();
    ASSERT_EQ(gw.ok(), c.ok);
    EXPECT_EQ(c.ok ? gw.value() : gw.error().message(), c.want);
  }
}

TEST_F(Routes, GetDefaultGatewayWithoutPowerShell) {
  // An empty WINDOWS_TOOLS_DIR leaves powershell unavailable. The error then ends with an empty
  // output.
  std::filesystem::create_directories(root_ / "no-tools");
  setenv("WINDOWS_TOOLS_DIR", (root_ / "no-tools").c_str(), 1);
  auto gw = GetDefaultGateway();
  ASSERT_FALSE(gw.ok());
  EXPECT_EQ(gw.error().message(),
            "failed to query default gateway on Windows: tool not available: powershell, output: ");
}

TEST_F(Routes, TunnelRoutesRunTheirExactCommands) {
  // IF 12 is passed on add only; the expected delete has no IF.
  const TunnelRoute half{4, "0.0.0.0", "128.0.0.0", "10.7.0.2", 12};
  const TunnelRoute direct{4, "10.0.0.0", "255.0.0.0", "192.168.1.1", 0};
  // The IPv6 route has empty mask and gateway and runs through netsh.
  const TunnelRoute v6{6, "8000::/1", "", "", 12};
  for (const TunnelRoute& r : {half, direct, v6}) {
    ASSERT_TRUE(AddTunnelRoute(r).ok()) << r.destination;
    ASSERT_TRUE(RemoveTunnelRoute(r).ok()) << r.destination;
  }
  EXPECT_EQ(calls(), (std::vector<Call>{
                         {"route", {"add", "0.0.0.0", "mask", "128.0.0.0", "10.7.0.2", "IF", "12"}},
                         {"route", {"delete", "0.0.0.0", "mask", "128.0.0.0", "10.7.0.2"}},
                         {"route", {"add", "10.0.0.0", "mask", "255.0.0.0", "192.168.1.1"}},
                         {"route", {"delete", "10.0.0.0", "mask", "255.0.0.0", "192.168.1.1"}},
                         {"netsh", {"interface", "ipv6", "add", "route", "prefix=8000::/1", "interface=12", "store=active"}},
                         {"netsh",
                          {"interface", "ipv6", "delete", "route", "prefix=8000::/1", "interface=12", "store=active"}},
                     }));
}

TEST_F(Routes, TunnelRouteFailureIsAnErrorAndRemovalIgnoresIt) {
  answer("route", "", "The route addition failed: The object already exists.\r\n", 1);
  auto st = AddTunnelRoute({4, "10.0.0.0", "255.0.0.0", "192.168.1.1", 0});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed to add the route to 10.0.0.0: exit status 1, output: "
            "The route addition failed: The object already exists.\r\n");
  // Still ok after the failed add, as removals ignore the tool's outcome.
  EXPECT_TRUE(RemoveTunnelRoute({4, "10.0.0.0", "255.0.0.0", "192.168.1.1", 0}).ok());
}

// Every value is a literal of its kind before any tool runs.
TEST_F(Routes, TunnelRoutesRefuseAnythingButLiterals) {
  // Collects every refused shape: each bad IPv4 text as destination, mask and gateway;
  // non-contiguous masks; malformed IPv6 prefixes; IPv6 routes with interface 0, a mask or a
  // gateway; and family 5.
  std::vector<TunnelRoute> bad;
  for (const char* text : kNotIPv4) {
    bad.push_back({4, text, "128.0.0.0", "10.7.0.2", 12});
    bad.push_back({4, "0.0.0.0", text, "10.7.0.2", 12});
    bad.push_back({4, "0.0.0.0", "128.0.0.0", text, 12});
  }
  for (const char* mask : {"255.0.255.0", "0.255.255.255", "128.0.0.1"}) bad.push_back({4, "0.0.0.0", mask, "10.7.0.2", 0});
  // Each prefix breaks one rule of ipv6_prefix: trailing text, no slash, a length over 128, a
  // sign, a non-digit, an IPv4 address, a zone suffix, an empty address or length, a non-hex
  // character, or a trailing newline.
  for (const char* prefix : {"::/1 interface=1", "::", "::/129", "::/-1", "::/01x", "10.0.0.0/8", "fe80::1%1/64", "/1",
                             "::/", "x::/1", "::/1\n"}) {
    bad.push_back({6, prefix, "", "", 12});
  }
  bad.push_back({6, "::/1", "", "", 0});
  bad.push_back({6, "::/1", "128.0.0.0", "", 12});
  bad.push_back({6, "::/1", "", "fe80::1", 12});
  bad.push_back({5, "0.0.0.0", "128.0.0.0", "10.7.0.2", 12});
  for (const TunnelRoute& r : bad) {
    SCOPED_TRACE(quote_text(r.destination) + " " + quote_text(r.mask) + " " + quote_text(r.gateway));
    auto added = AddTunnelRoute(r);
    ASSERT_FALSE(added.ok());
    EXPECT_TRUE(added.error().message().starts_with("refuse the route to ")) << added.error().message();
    // Removal runs the same checks, so each refused route fails there too.
    EXPECT_FALSE(RemoveTunnelRoute(r).ok());
  }
  EXPECT_EQ(calls(), std::vector<Call>{});
}

}  // namespace
}  // namespace korvald::network
