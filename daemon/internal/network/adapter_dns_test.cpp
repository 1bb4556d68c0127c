/*
 * Tests SetAdapterDns and RestoreAdapterDns on the StandInMachine fixture. Its calls() lists the
 * tool runs made, and its answer() gives runs that match a pattern a set output and exit status.
 * The tests check the exact netsh arguments and their order, that a failed run stops
 * SetAdapterDns, that RestoreAdapterDns ignores failures, and that refused input runs nothing.
 */
#include "network/adapter_dns.h"

#include "network/address.h"
#include "network/testing/stand_in_machine.h"

namespace korvald::network {
namespace {

using testing::Call;

class AdapterDns : public testing::StandInMachine {};

Call netsh(std::vector<std::string> args) { return {"netsh", std::move(args)}; }

TEST_F(AdapterDns, SetsEachFamilyFirstThenAddsTheRestInOrder) {
  ASSERT_TRUE(SetAdapterDns("vpn0", {"10.8.0.1", "2001:db8::53", "10.8.0.2", "10.8.0.1", "10.8.0.3"}).ok());
  EXPECT_EQ(calls(),
            (std::vector<Call>{
                netsh({"interface", "ipv4", "set", "dnsservers", "name=vpn0", "source=static", "address=10.8.0.1",
                       "validate=no"}),
                netsh({"interface", "ipv4", "add", "dnsservers", "name=vpn0", "address=10.8.0.2", "index=2",
                       "validate=no"}),
                netsh({"interface", "ipv4", "add", "dnsservers", "name=vpn0", "address=10.8.0.3", "index=3",
                       "validate=no"}),
                netsh({"interface", "ipv6", "set", "dnsservers", "name=vpn0", "source=static",
                       "address=2001:db8::53", "validate=no"}),
            }));
}

TEST_F(AdapterDns, RestorePutsBothFamiliesBackToDhcp) {
  ASSERT_TRUE(RestoreAdapterDns("Local Area Connection 2").ok());
  EXPECT_EQ(calls(), (std::vector<Call>{
                         netsh({"interface", "ipv4", "set", "dnsservers", "name=Local Area Connection 2",
                                "source=dhcp"}),
                         netsh({"interface", "ipv6", "set", "dnsservers", "name=Local Area Connection 2",
                                "source=dhcp"}),
                     }));
}

TEST_F(AdapterDns, RestoreIgnoresTheToolsOutcome) {
  // Both runs exit 1, yet the result is success and both runs are made.
  answer("netsh", "dnsservers", "The interface vpn0 was not found. Element not found.\r\n", 1);
  EXPECT_TRUE(RestoreAdapterDns("vpn0").ok());
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(AdapterDns, AFailedRunStopsAndIsReported) {
  answer("netsh", "^interface ipv4 add", "The object is already in the list.\r\n", 1);
  auto st = SetAdapterDns("vpn0", {"10.8.0.1", "10.8.0.2", "2001:db8::53"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed to set DNS server 10.8.0.2 on adapter vpn0: exit status 1, output: The object is already in the list.");
  EXPECT_EQ(calls().size(), 2u);
}

// What a caller or a server hands over never reaches netsh unless it is an
// address literal and a plain adapter name: a second argument, an option,
// a name to resolve or a quote would change what netsh does.
TEST_F(AdapterDns, RefusesAnythingButAddressLiteralsAndAdapterNames) {
  // Each bad server is paired with a good first server so the refusal comes from the second.
  // Names, option text after a blank, zones, prefixes, brackets, leading zeros, out-of-range parts
  // and line ends are all refused.
  const char* const bad_servers[] = {"",         "dns.example.com", "10.8.0.1 validate=yes", "10.8.0.256",
                                     "010.8.0.1", "[2001:db8::1]",  "fe80::1%12",            "10.8.0.1/32",
                                     "-p",        "10.8.0.1\n",     "name=Ethernet"};
  for (const char* bad : bad_servers) {
    SCOPED_TRACE(quote_text(bad));
    auto st = SetAdapterDns("vpn0", {"10.8.0.1", bad});
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("is not an IP address"), std::string::npos) << st.error().message();
  }
  const std::string bad_names[] = {"",         " vpn0",      "vpn0 ", "-vpn0", "vpn0\"",          "vpn0 source=dhcp",
                                   "a=b",      "vpn0\n",     "a&b",   "a|b",   std::string(129, 'a'), "vpn0%PATH%",
                                   "a\\b",    "tap\xC3\xA9"};
  for (const std::string& bad : bad_names) {
    SCOPED_TRACE(quote_text(bad));
    EXPECT_FALSE(is_adapter_name(bad));
    EXPECT_FALSE(SetAdapterDns(bad, {"10.8.0.1"}).ok());
    EXPECT_FALSE(RestoreAdapterDns(bad).ok());
  }
  // An empty server list is refused too, and none of the refused input in this test made any run.
  EXPECT_FALSE(SetAdapterDns("vpn0", {}).ok());
  EXPECT_TRUE(calls().empty());
  // The accepted names include a bare index, blanks inside the name and each allowed sign.
  for (const char* good : {"vpn0", "12", "Ethernet 2", "OpenVPN TAP-Windows6", "Local Area Connection* 12",
                           "Wi-Fi (5 GHz)", "tap_0.1#2+3,4"}) {
    EXPECT_TRUE(is_adapter_name(good)) << good;
  }
}

}  // namespace
}  // namespace korvald::network
