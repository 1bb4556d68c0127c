/*
 * Checks the machine-address helpers against fixed tables: host spellings judged against a set of
 * own addresses, prefix matching at the edges of non-byte-aligned ranges, the strict parser
 * against the loose normaliser, and the exact list of range texts with its order.
 */
#include "network/machine_address.h"

#include <gtest/gtest.h>

namespace korvald::network {
namespace {

struct Case {
  const char* host;
  bool expected;
};

TEST(MachineAddress, LiteralsOfThisMachineInEveryFormTheSystemReads) {
  // One IPv4, one IPv6 and one zoned link-local address, so each branch of `machine_ranges` is
  // used.
  const std::vector<std::string> own = {"192.0.2.7", "2001:db8::7", "fe80::7%eth0"};
  const Case cases[] = {
      {"127.0.0.1", true},       {"127.9.9.9", true},      {"127.1", true},           {"0x7f.0.0.1", true},
      {"2130706433", true},      {"0177.0.0.1", true},     {"0.0.0.0", true},         {"0", true},
      {"::1", true},             {"::", true},             {"::ffff:127.0.0.1", true}, {"::ffff:0.0.0.0", true},
      {"192.0.2.7", true},       {"::ffff:192.0.2.7", true}, {"2001:db8::7", true},   {"fe80::7", true},
      {"fe80::7%eth1", true},    {"192.0.2.8", false},     {"2001:db8::8", false},    {"1.1.1.1", false},
      {"16843009", false},       {"128.0.0.1", false},     {"::2", false},            {"localhost", false},
      {"vpn.example.com", false}, {"", false},             {"127.0.0.1:443", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_machine_address(c.host, own), c.expected) << c.host;
  }
  // An own address counts only while it is passed in `own`, but loopback counts with an empty
  // list.
  EXPECT_FALSE(is_machine_address("192.0.2.7", {}));
  EXPECT_TRUE(is_machine_address("127.0.0.1", {}));
}

TEST(MachineAddress, RangesHoldTheirPrefixOnly) {
  // "not-an-address/8" must be dropped by the constructor, not fail it.
  const AddressRanges ranges({"10.1.0.0/17", "2001:db8:8000::/33", "not-an-address/8"});
  const Case cases[] = {
      {"10.1.0.0", true},          {"10.1.127.255", true},      {"10.1.128.0", false},  {"10.0.255.255", false},
      {"::ffff:10.1.5.5", true},   {"2001:db8:8000::1", true},  {"2001:db8:ffff::", true}, {"2001:db8:7fff::", false},
  };
  for (const Case& c : cases) {
    auto address = parse_address(c.host);
    ASSERT_TRUE(address) << c.host;
    EXPECT_EQ(ranges.contains(*address), c.expected) << c.host;
  }
  // The strict parser refuses "127.1", which the normaliser still reads.
  EXPECT_FALSE(parse_address("127.1"));
  EXPECT_EQ(usual_form("127.1"), "127.0.0.1");
  EXPECT_EQ(usual_form("vpn.example.com"), "vpn.example.com");
}

TEST(MachineAddress, TheMachineRangesInTheEnginesCidrForm) {
  // The unparsable entry adds nothing and the zone is cut from "fe80::7%eth0".
  EXPECT_EQ(machine_ranges({"192.0.2.7", "fe80::7%eth0", "not-an-address"}),
            (std::vector<std::string>{"127.0.0.0/8", "0.0.0.0/8", "::ffff:127.0.0.0/104", "::ffff:0.0.0.0/104",
                                      "::1/128", "::/128", "192.0.2.7/32", "::ffff:192.0.2.7/128", "fe80::7/128"}));
}

}  // namespace
}  // namespace korvald::network
