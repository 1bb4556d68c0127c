#include "platform/routing_table.h"

#include <gtest/gtest.h>

namespace {

using platform::net::RoutingEntry;
using Kind = RoutingEntry::Kind;

TEST(RoutingTable, ListingsReadIntoTheTextsThatRemoveThem) {
  struct Case {
    const char* listing;
    Kind kind;
    int family;
    std::vector<std::string> texts;
  } cases[] = {
      {"default via 198.18.0.1 dev vc \n198.18.0.0/24 dev vc proto kernel scope link src 198.18.0.2 \n"
       "203.0.113.1 via 198.18.0.1 dev vc \nlocal 127.0.0.1 dev lo table local proto kernel scope host src 127.0.0.1\n",
       Kind::Route, 4, {"default via 198.18.0.1 dev vc", "203.0.113.1 via 198.18.0.1 dev vc"}},
      // Lifetimes and link state change by themselves; a multipath route
      // continues on indented lines; router advertisements are the link's.
      {"2001:db8::/64 dev vc metric 1024 expires 3599sec linkdown pref medium\n"
       "default proto ra metric 1024 expires 1799sec pref medium\n"
       "default table 7 metric 1024 pref medium\n\tnexthop via fe80::1 dev vc weight 1\n",
       Kind::Route, 6,
       {"2001:db8::/64 dev vc metric 1024 pref medium",
        "default table 7 metric 1024 pref medium nexthop via fe80::1 dev vc weight 1"}},
      {"0:\tfrom all lookup local\n9000:\tfrom all to 172.19.0.0/30 lookup 2022\n"
       "9002:\tnot from all dport 53 lookup main suppress_prefixlength 0\n9010:\tfrom all iif lo [detached] lookup 7\n",
       Kind::Rule, 4,
       {"priority 0 from all lookup local", "priority 9000 from all to 172.19.0.0/30 lookup 2022",
        "priority 9002 not from all dport 53 lookup main suppress_prefixlength 0",
        "priority 9010 from all iif lo lookup 7"}},
      {"9000:\tfrom all unreachable\n", Kind::Rule, 6, {"priority 9000 from all unreachable"}},
      {"", Kind::Rule, 6, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> texts;
    for (const RoutingEntry& e : platform::net::parse_routing_listing(c.listing, c.kind, c.family)) {
      EXPECT_EQ(e.kind, c.kind);
      EXPECT_EQ(e.family, c.family);
      texts.push_back(e.text);
    }
    EXPECT_EQ(texts, c.texts) << c.listing;
  }
}

TEST(RoutingTable, RecordLinesReadBack) {
  for (const RoutingEntry& e : {RoutingEntry{Kind::Route, 4, "default via 10.0.0.1 dev eth0"},
                                RoutingEntry{Kind::Rule, 6, "priority 9000 from all unreachable"}}) {
    auto back = platform::net::parse_routing_record_line(platform::net::routing_record_line(e));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value(), e);
  }
  for (const char* bad : {"", "route4", "route4 ", "route5 default dev x", "rule default"}) {
    EXPECT_FALSE(platform::net::parse_routing_record_line(bad).ok()) << bad;
  }
}

}  // namespace
