#include "network/powershell.h"

#include <gtest/gtest.h>

namespace korvald::network {
namespace {

constexpr std::string_view kQuotes[] = {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};

size_t quote_at(std::string_view s, size_t i) {
  for (std::string_view q : kQuotes) {
    if (s.substr(i, q.size()) == q) return q.size();
  }
  return 0;
}

// Reads a single-quoted literal the way PowerShell's tokenizer does: any
// single-quote character ends it unless another one follows at once. Returns
// the value and how many bytes the literal took.
std::pair<std::string, size_t> read_literal(std::string_view s) {
  size_t first = quote_at(s, 0);
  if (first == 0) return {"<no opening quote>", 0};
  std::string value;
  size_t i = first;
  while (i < s.size()) {
    size_t q = quote_at(s, i);
    if (q == 0) {
      value += s[i++];
      continue;
    }
    size_t next = quote_at(s, i + q);
    if (next == 0) return {value, i + q};
    value.append(s.substr(i, q));
    i += q + next;
  }
  return {value + "<unterminated>", s.size()};
}

TEST(PowerShellLiteral, Forms) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "''"},
      {"192.168.1.1", "'192.168.1.1'"},
      {"a'b", "'a''b'"},
      {"$(Stop-Computer)", "'$(Stop-Computer)'"},
      {"\"x\" `n", "'\"x\" `n'"},
      {"\xE2\x80\x98", "'\xE2\x80\x98\xE2\x80\x98'"},
      {"\xE2\x80\x99", "'\xE2\x80\x99\xE2\x80\x99'"},
      {"\xE2\x80\x9A", "'\xE2\x80\x9A\xE2\x80\x9A'"},
      {"\xE2\x80\x9B", "'\xE2\x80\x9B\xE2\x80\x9B'"},
      // Typographic double quotes are not string ends in a single-quoted text.
      {"\xE2\x80\x9C\xE2\x80\x9D", "'\xE2\x80\x9C\xE2\x80\x9D'"},
  };
  for (const Case& c : cases) EXPECT_EQ(powershell_literal(c.in), c.want) << c.in;
}

TEST(PowerShellLiteral, HostileTextStaysOneValue) {
  const std::string hostile[] = {
      "'; Remove-Item -Recurse C:\\; '",
      "\xE2\x80\x98; Stop-Computer; \xE2\x80\x99",
      "x\xE2\x80\x9A + (Stop-Computer) + \xE2\x80\x9Bx",
      "''",
      "'\xE2\x80\x99'\xE2\x80\x98",
      "1.2.3.4','5.6.7.8",
      "end'",
      "\xE2\x80",  // a cut-off multi-byte sequence
  };
  for (const std::string& text : hostile) {
    std::string lit = powershell_literal(text);
    auto [value, used] = read_literal(lit);
    EXPECT_EQ(value, text) << lit;
    EXPECT_EQ(used, lit.size()) << "literal ends early: " << lit;
  }
}

}  // namespace
}  // namespace korvald::network
