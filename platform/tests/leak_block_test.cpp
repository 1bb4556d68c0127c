// The IPv6 block's rule text and what it takes: only plain adapter names and
// IP literals ever reach the text.
#include <gtest/gtest.h>

#include "platform/leak_block.h"

namespace {

using platform::leak::Allowed;
using platform::leak::check;
using platform::leak::ruleset;

TEST(LeakBlock, RulesetLetsThroughLoopbackTheAdaptersTheServersAndTheLink) {
  const std::string text = ruleset("quillon_leak_42", {{"vpn0", "tun1"}, {"2001:db8::1", "192.0.2.1", "::ffff:1.2.3.4"}});
  EXPECT_EQ(text,
            "table inet quillon_leak_42 {\n"
            "  chain hold {\n"
            "    type filter hook output priority filter; policy accept;\n"
            "    meta nfproto != ipv6 accept\n"
            "    oifname \"lo\" accept\n"
            "    oifname \"vpn0\" accept\n"
            "    oifname \"tun1\" accept\n"
            "    ip6 daddr 2001:db8::1 accept\n"
            "    ip6 daddr ::ffff:1.2.3.4 accept\n"
            "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 accept\n"
            "    ip6 daddr ff02::16 icmpv6 type mld2-listener-report accept\n"
            "    ip6 daddr ff02::1:2 udp sport 546 udp dport 547 accept\n"
            "    meta l4proto tcp reject with tcp reset\n"
            "    reject with icmpx admin-prohibited\n"
            "  }\n"
            "}\n");
  // Nothing let through but loopback and the link.
  const std::string none = ruleset("quillon_leak_42", {});
  // With nothing allowed, no adapter or server line appears, but the final reject is still there.
  EXPECT_EQ(none.find("oifname \"vpn"), std::string::npos);
  EXPECT_EQ(none.find("daddr 2001"), std::string::npos);
  EXPECT_NE(none.find("reject with icmpx admin-prohibited"), std::string::npos);
}

// Each refused case must fail check() and also make ruleset() return an empty string, so no
// partial rule text ever reaches a caller. The 16-letter name is refused while the 15-letter one
// below passes.
TEST(LeakBlock, RefusesWhatIsNotAPlainNameOrAnAddress) {
  struct Case {
    const char* what;
    Allowed allowed;
  };
  const Case refused[] = {
      {"empty name", {{""}, {}}},
      {"wildcard", {{"tun*"}, {}}},
      {"quote", {{"vpn0\" accept ; oifname \"eth0"}, {}}},
      {"space", {{"Local Area"}, {}}},
      {"newline", {{"vpn0\n"}, {}}},
      {"brace", {{"vpn0}"}, {}}},
      {"dash", {{"-vpn"}, {}}},
      {"non-ASCII", {{"vpn\xc3\xa9"}, {}}},
      {"too long", {{"abcdefghijklmnop"}, {}}},
      {"a name for an address", {{}, {"vpn.example.com"}}},
      {"a prefix", {{}, {"2001:db8::/32"}}},
      {"a zone", {{}, {"fe80::1%eth0"}}},
      {"a rule in an address", {{}, {"::1 accept"}}},
      {"an empty address", {{}, {""}}},
      {"one bad among good", {{"vpn0"}, {"2001:db8::1", "2001:db8::1;"}}},
  };
  // In "one bad among good", a single bad address refuses the whole set.
  for (const Case& c : refused) {
    EXPECT_FALSE(check(c.allowed).ok()) << c.what;
    EXPECT_EQ(ruleset("quillon_leak_42", c.allowed), "") << c.what;
  }
  EXPECT_EQ(check({{"x"}, {}}).ok(), true);
  EXPECT_EQ(check({{"abcdefghijklmno"}, {"192.0.2.1", "2001:db8::1"}}).ok(), true);
  // Only this program's own table names.
  EXPECT_EQ(ruleset("other", {}), "");
  EXPECT_EQ(ruleset("quillon_leak_1 { }", {}), "");
}

TEST(LeakBlock, TextOfNamesWhatIsLetThrough) {
  // Adapters and servers are joined with commas in the given order, and empty lists still print
  // both labels.
  EXPECT_EQ(platform::leak::text_of({{"vpn0", "tun1"}, {"2001:db8::1"}}), "adapters=vpn0,tun1 servers=2001:db8::1");
  EXPECT_EQ(platform::leak::text_of({}), "adapters= servers=");
}

}  // namespace
