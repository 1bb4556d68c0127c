#include "utf8_lossy.h"

#include <gtest/gtest.h>

namespace quillon::http {
namespace {

TEST(Utf8Lossy, EachMaximalIllFormedSubpartBecomesOneReplacement) {
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"caf\xE9!", "caf" + R + "!"},                        // a Latin-1 byte
      {"\xFC\xFF", R + R},                                  // never-valid bytes, one each
      {"\xE2\x82", R},                                      // a cut-off sequence is one subpart
      {"\xE2\x82x", R + "x"},
      {"\xF0\x9F\x98", R},
      {"\xC0\xAF", R + R},                                  // overlong lead
      {"\xE0\x80\x80", R + R + R},                          // overlong: the second byte is out of range
      {"\xED\xA0\x80", R + R + R},                          // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},                  // past U+10FFFF
      {"\x80", R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quillon::http
