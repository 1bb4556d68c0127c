/*
 * Tests for the guard that keeps the engine's connections off this machine. They cover the rule
 * localDestinationRule builds, and where guardLocalDestinations puts that rule among the route
 * rules. They also cover when it adds "resolve" copies, which addresses the configuration itself
 * contributes, which route kinds make it fail, and which override_address values survive. Each
 * case parses a JSON configuration and runs the guard with a memory logger that gathers log
 * entries. It then compares the route rules with an expected list in which the marker "G" is
 * swapped for the guard rule built from the same own addresses.
 */
#include "tunnel/singbox/singbox_guard.h"

#include <gtest/gtest.h>

#include "testdata/golden.h"

namespace korvald::tunnel::singbox {
namespace {

using nlohmann::json;
using Entries = std::vector<logging::MemorySink::Entry>;

// One IPv4 and one zoned link-local IPv6 address. The expected rule shows the zone dropped
// (fe80::1/128) and the IPv4 address listed twice, as /32 and in IPv4-mapped form as /128.
const std::vector<std::string> kOwn = {"192.0.2.10", "fe80::1%eth0"};

TEST(LocalDestinationRule, LoopbackUnspecifiedAndOwnAddresses) {
  json rule = localDestinationRule(kOwn);
  EXPECT_EQ(rule["action"], "reject");
  EXPECT_EQ(rule["ip_cidr"], json::parse(R"(["127.0.0.0/8","0.0.0.0/8","::ffff:127.0.0.0/104","::ffff:0.0.0.0/104",
      "::1/128","::/128","192.0.2.10/32","::ffff:192.0.2.10/128","fe80::1/128"])"));
  // Matches "localhost" or any name ending in ".localhost", in any case, with or without a
  // trailing dot.
  EXPECT_EQ(rule["domain_regex"], json::array({"(?i)^(.+\\.)?localhost\\.?$"}));
  // An own address that does not parse adds nothing, so only the six fixed blocks remain.
  EXPECT_EQ(localDestinationRule({"not an address"})["ip_cidr"].size(), 6u);
}

// Where the rule goes: first, and again after each rule whose action lets
// the matching go on with a destination it may have changed.
TEST(GuardLocalDestinations, Placement) {
  const std::string G = "G";
  struct Case {
    const char* name;
    const char* in;
    // The marker is replaced before comparing, so the expected lists stay short.
    const char* rules;  // "G" stands for the guard rule
  };
  // Null route and null rules are accepted and end with the guard rule alone. A rule whose action
  // is not a string, or is an action spelt in another case, is still followed by a guard rule.
  const Case cases[] = {
      {"no route", R"({})", R"(["G"])"},
      {"null route", R"({"route":null})", R"(["G"])"},
      {"null rules", R"({"route":{"rules":null,"final":"x"}})", R"(["G"])"},
      {"final rules",
       R"({"route":{"rules":[{"outbound":"a"},{"action":"route","outbound":"b"},{"action":"reject"},{"action":"hijack-dns"}]}})",
       R"(["G",{"outbound":"a"},{"action":"route","outbound":"b"},{"action":"reject"},{"action":"hijack-dns"}])"},
      {"rules that go on",
       R"({"route":{"rules":[{"action":"sniff"},{"action":"resolve"},{"action":"route-options","udp_connect":true},{"action":"Route"},{"action":1}]}})",
       R"(["G",{"action":"sniff"},"G",{"action":"resolve"},"G",{"action":"route-options","udp_connect":true},"G",{"action":"Route"},"G",{"action":1},"G"])"},
      {"spelt otherwise", R"({"Route":{"RULES":[{"ACTION":"sniff"}]}})", R"(["G",{"ACTION":"sniff"},"G"])"},
      // A local DNS port's rules come before it: their destination is the
      // inbound's own loopback address, and they only hand it to the DNS.
      {"local dns port",
       R"({"inbounds":[{"type":"direct","tag":"dns-in","listen":"127.0.0.1"},{"type":"mixed","tag":"m","listen":"127.0.0.1"}],
           "outbounds":[{"type":"dns","tag":"dns-out"}],
           "route":{"rules":[{"action":"sniff"},{"inbound":["dns-in"],"action":"hijack-dns"},{"inbound":"dns-in","outbound":"dns-out"},
                             {"inbound":["dns-in","m"],"action":"hijack-dns"},{"inbound":"dns-in","outbound":"direct"},
                             {"inbound":"dns-in","invert":true,"action":"hijack-dns"}]}})",
       R"([{"inbound":["dns-in"],"action":"hijack-dns"},{"inbound":"dns-in","outbound":"dns-out"},"G",{"action":"sniff"},"G",
           {"inbound":["dns-in"],"action":"hijack-dns"},{"inbound":"dns-in","outbound":"dns-out"},
           {"inbound":["dns-in","m"],"action":"hijack-dns"},{"inbound":"dns-in","outbound":"direct"},
           {"inbound":"dns-in","invert":true,"action":"hijack-dns"}])"},
      {"a direct inbound with an override is no dns port",
       R"({"inbounds":[{"type":"direct","tag":"d","listen":"127.0.0.1","override_address":"1.1.1.1"}],
           "route":{"rules":[{"inbound":"d","action":"hijack-dns"}]}})",
       R"(["G",{"inbound":"d","action":"hijack-dns"}])"},
  };
  for (const Case& c : cases) {
    auto entries = std::make_shared<Entries>();
    json config = json::parse(c.in);
    // Every case must succeed; a failure here stops the loop, since the rule comparison below
    // would mean nothing.
    ASSERT_TRUE(guardLocalDestinations(testing::memoryLogger(entries), config, kOwn).ok()) << c.name;
    json want = json::parse(c.rules);
    for (json& r : want) {
      if (r == G) r = localDestinationRule(kOwn);
    }
    // Keys keep the caller's spelling: in "spelt otherwise" the rules are read back under "Route"
    // and "RULES".
    json* route = config.contains("Route") ? &config["Route"] : &config["route"];
    json* rules = route->contains("RULES") ? &(*route)["RULES"] : &(*route)["rules"];
    EXPECT_EQ(*rules, want) << c.name;
    // The route ends up holding only its rules, plus "final" when the input had one. For example,
    // "null rules" has final "x", giving 2; "null route" reads a null that is not an object,
    // giving 1.
    EXPECT_EQ(route->size(), json::parse(c.in).value("route", json::object()).is_object() &&
                                     json::parse(c.in)["route"].contains("final")
                                 ? 2u
                                 : 1u)
        << c.name;
  }
}

// A name routed to a direct outbound is resolved first, so the guard sees
// the addresses the connection goes to; what goes to the VPN server is not
// resolved here.
TEST(GuardLocalDestinations, ResolvesNamesBeforeTheyLeaveDirectly) {
  // "v" is a proxy, "d" is direct, "s" is a selector that may pick "d", and "vs" can only pick
  // "v".
  const std::string outbounds =
      R"("outbounds":[{"type":"vless","tag":"v"},{"type":"direct","tag":"d"},{"type":"selector","tag":"s","outbounds":["v","d"]},{"type":"selector","tag":"vs","outbounds":["v"]}])";
  struct Case {
    const char* name;
    std::string route;
    const char* rules;  // "G" stands for the guard rule
  };
  // The resolve copy keeps the rule's conditions but drops its outbound and options such as
  // udp_connect, with the action set to "resolve". A rule matching only ip_cidr gets none, as its
  // destination is already an address; with a rule_set beside the ip_cidr it does get one.
  const Case cases[] = {
      {"name to direct", R"({"final":"v","rules":[{"domain_suffix":"lan","outbound":"d"}]})",
       R"(["G",{"domain_suffix":"lan","action":"resolve"},"G",{"domain_suffix":"lan","outbound":"d"}])"},
      {"any destination to direct", R"({"final":"v","rules":[{"port":80,"action":"route","outbound":"d","udp_connect":true}]})",
       R"(["G",{"port":80,"action":"resolve"},"G",{"port":80,"action":"route","outbound":"d","udp_connect":true}])"},
      {"name through a selector that may go direct", R"({"final":"v","rules":[{"rule_set":"r","ip_cidr":["10.0.0.0/8"],"outbound":"s"}]})",
       R"(["G",{"rule_set":"r","ip_cidr":["10.0.0.0/8"],"action":"resolve"},"G",{"rule_set":"r","ip_cidr":["10.0.0.0/8"],"outbound":"s"}])"},
      {"addresses only to direct", R"({"final":"v","rules":[{"ip_cidr":["10.0.0.0/8"],"outbound":"d"}]})",
       R"(["G",{"ip_cidr":["10.0.0.0/8"],"outbound":"d"}])"},
      {"names to the VPN server", R"({"final":"v","rules":[{"domain":"a","outbound":"v"},{"domain":"b","outbound":"vs"}]})",
       R"(["G",{"domain":"a","outbound":"v"},{"domain":"b","outbound":"vs"}])"},
      {"final direct", R"({"final":"d","rules":[]})", R"(["G",{"action":"resolve"},"G"])"},
  };
  for (const Case& c : cases) {
    auto entries = std::make_shared<Entries>();
    // Each case shares the outbounds above and differs only in its route.
    json config = json::parse("{" + outbounds + R"(,"route":)" + c.route + "}");
    ASSERT_TRUE(guardLocalDestinations(testing::memoryLogger(entries), config, kOwn).ok()) << c.name;
    json want = json::array();
    for (json& r : json::parse(c.rules)) want.push_back(r == "G" ? localDestinationRule(kOwn) : r);
    EXPECT_EQ(config["route"]["rules"], want) << c.name;
  }
  // Without a final, the first outbound is where the rest goes.
  auto entries = std::make_shared<Entries>();
  // No route and no final: the one direct outbound takes everything, so a resolve of all and a
  // second guard rule follow the first.
  json config = json::parse(R"({"outbounds":[{"type":"direct"}]})");
  ASSERT_TRUE(guardLocalDestinations(testing::memoryLogger(entries), config, kOwn).ok());
  EXPECT_EQ(config["route"]["rules"], json::array({localDestinationRule(kOwn), {{"action", "resolve"}},
                                                   localDestinationRule(kOwn)}));
}

TEST(GuardLocalDestinations, AddressesTheConfigurationGivesTheMachine) {
  auto entries = std::make_shared<Entries>();
  json config = json::parse(R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30","fdfe::1/126"]},
      {"type":"tun","inet4_address":"172.20.0.1/30"},{"type":"mixed","address":["198.51.100.1/32"]}],
      "endpoints":[{"type":"wireguard","address":["10.7.0.2/32"]}]})");
  ASSERT_TRUE(guardLocalDestinations(testing::memoryLogger(entries), config, {"192.0.2.10"}).ok());
  // Own addresses come first, then tun inbound addresses (from "address" and "inet4_address",
  // prefix dropped), then endpoint addresses. The mixed inbound's "address" adds nothing.
  EXPECT_EQ(config["route"]["rules"][0],
            localDestinationRule({"192.0.2.10", "172.19.0.1", "fdfe::1", "172.20.0.1", "10.7.0.2"}));
}

TEST(GuardLocalDestinations, KindsTheEngineRefuses) {
  // A route that is an array or a string fails, and so do rules that are an object or a number.
  // Null was accepted above.
  for (const char* in : {R"({"route":[]})", R"({"route":"x"})", R"({"route":{"rules":{}}})", R"({"route":{"rules":1}})"}) {
    auto entries = std::make_shared<Entries>();
    json config = json::parse(in);
    EXPECT_FALSE(guardLocalDestinations(testing::memoryLogger(entries), config, kOwn).ok()) << in;
  }
}

// An override address is kept only when it is an address off this machine.
TEST(GuardLocalDestinations, OverrideAddresses) {
  struct Case {
    std::string value;
    bool kept;
  };
  // Only literal addresses off this machine are kept. Loopback anywhere in 127/8, unspecified,
  // mapped forms, own addresses (fe80::1 without its zone), names, non-strings and "127.1" are all
  // removed.
  const Case cases[] = {
      {R"("203.0.113.5")", true},   {R"("2001:db8::5")", true},  {R"("127.0.0.1")", false},
      {R"("127.200.0.1")", false},  {R"("::1")", false},         {R"("::ffff:127.0.0.1")", false},
      {R"("0.0.0.0")", false},      {R"("::")", false},          {R"("192.0.2.10")", false},
      {R"("::ffff:192.0.2.10")", false}, {R"("fe80::1")", false}, {R"("localhost")", false},
      {R"("example.com")", false},  {R"(5)", false},             {R"("127.1")", false},
  };
  for (const Case& c : cases) {
    // The same value is set in a rule, in an outbound under a key spelt in another case, and in an
    // inbound.
    const std::string in = R"({"route":{"rules":[{"action":"route-options","override_address":)" + c.value +
                           R"(}]},"outbounds":[{"type":"direct","Override_Address":)" + c.value +
                           R"(}],"inbounds":[{"type":"direct","override_address":)" + c.value + "}]}";
    auto entries = std::make_shared<Entries>();
    json config = json::parse(in);
    ASSERT_TRUE(guardLocalDestinations(testing::memoryLogger(entries), config, kOwn).ok());
    // Index 1, because the guard rule sits at index 0 ahead of the caller's rule.
    EXPECT_EQ(config["route"]["rules"][1].contains("override_address"), c.kept) << c.value;
    EXPECT_EQ(config["outbounds"][0].contains("Override_Address"), c.kept) << c.value;
    EXPECT_EQ(config["inbounds"][0].contains("override_address"), c.kept) << c.value;
    std::vector<std::string> fields;
    for (const auto& e : *entries) {
      // Each removal logs one warning whose last field is the path.
      EXPECT_EQ(e.message, "removed unsafe setting from caller configuration");
      fields.push_back(e.fields.back().value.get<std::string>());
    }
    // Paths are lower case even for "Override_Address". They are ordered rules, then inbounds,
    // then outbounds, whatever the order in the text.
    const std::vector<std::string> removed = {"route.rules[0].override_address", "inbounds[0].override_address",
                                              "outbounds[0].override_address"};
    EXPECT_EQ(fields, c.kept ? std::vector<std::string>{} : removed) << c.value;
  }
}

}  // namespace
}  // namespace korvald::tunnel::singbox
