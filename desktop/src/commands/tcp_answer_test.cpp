/*
 * Checks parse_answer_target against a table of address texts, each paired with the host and port
 * it should yield or with nullopt where the text must be refused. The table expects port 443 when
 * no port is given and brackets stripped from IPv6 hosts. It expects refusals for empty or
 * malformed hosts, ports of 0 or above 65535, bracketed IPv4, and texts with a scheme or path.
 */
#include "tcp_answer.h"

#include <gtest/gtest.h>

namespace quillon::commands {
namespace {

TEST(AnswerTargetTest, ReadsHostAndPort) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, uint16_t>> target;
  };
  const std::vector<Case> cases{
      {"192.0.2.7", std::pair<std::string, uint16_t>{"192.0.2.7", 443}},
      {"192.0.2.7:8443", std::pair<std::string, uint16_t>{"192.0.2.7", 8443}},
      {"vpn-1.example.net", std::pair<std::string, uint16_t>{"vpn-1.example.net", 443}},
      {"vpn.example.net.:1", std::pair<std::string, uint16_t>{"vpn.example.net.", 1}},
      {"2001:db8::5", std::pair<std::string, uint16_t>{"2001:db8::5", 443}},
      {"[2001:db8::5]", std::pair<std::string, uint16_t>{"2001:db8::5", 443}},
      {"[2001:db8::5]:65535", std::pair<std::string, uint16_t>{"2001:db8::5", 65535}},
      {"", std::nullopt},
      {":443", std::nullopt},
      {"192.0.2.7:0", std::nullopt},
      {"192.0.2.7:65536", std::nullopt},
      {"192.0.2.7:44x", std::nullopt},
      {"192.0.2.7:", std::nullopt},
      {"-vpn.example.net", std::nullopt},
      {"vpn..example.net", std::nullopt},
      {"vpn_example.net", std::nullopt},
      {"host name", std::nullopt},
      {"http://192.0.2.7/", std::nullopt},
      {"[192.0.2.7]:443", std::nullopt},
      {"[2001:db8::5]443", std::nullopt},
      {"2001:db8::zz", std::nullopt},
      {std::string(64, 'a') + ".example", std::nullopt},
      {std::string(254, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_answer_target(c.text);
    // ASSERT rather than EXPECT, because a mismatch in presence would make the dereferences below
    // read an empty optional; streaming the text names the failing case.
    ASSERT_EQ(parsed.has_value(), c.target.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.target->first) << c.text;
    EXPECT_EQ(parsed->port, c.target->second) << c.text;
  }
}

}  // namespace
}  // namespace quillon::commands
