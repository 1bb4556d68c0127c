/*
 * Checks the engine-dialect JSON reader and writer against exact expected text. Each accepted
 * input is read with readEngineJson and written back compactly. Refused inputs are listed, and the
 * depth limit is tested from both sides. The indented form, the replacement of ill-formed UTF-8
 * and case-folded key matching each get fixed expectations.
 */
#include "tunnel/singbox_json.h"

#include <gtest/gtest.h>

namespace korvald::tunnel {
namespace {

using nlohmann::json;

// Reading what the engine reads and writing it back compactly.
TEST(EngineJson, RoundTrips) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // 9007199254740993 is 2^53+1, which a double would round, so it must survive as an integer.
  // Integral floats lose their fraction (1.0 gives 1). About 1.2e20 stays plain while 1e21 becomes
  // 1e+21, and 1e-6 is plain while 1.5e-7 keeps exponent form.
  const Case cases[] = {
      {"largest unsigned", R"({"n":18446744073709551615})", R"({"n":18446744073709551615})"},
      {"beyond 53 bits", R"({"n":9007199254740993})", R"({"n":9007199254740993})"},
      {"smallest integer", R"({"n":-9223372036854775808})", R"({"n":-9223372036854775808})"},
      {"decimal", R"({"n":0.1})", R"({"n":0.1})"},
      {"integral float", R"({"n":1.0})", R"({"n":1})"},
      {"long decimal", R"({"n":0.30000000000000004})", R"({"n":0.30000000000000004})"},
      {"small", R"({"n":1.5e-7})", R"({"n":1.5e-7})"},
      {"large", R"({"n":1e21})", R"({"n":1e+21})"},
      {"just below exponent form", R"({"n":123456789012345680000.0})", R"({"n":123456789012345680000})"},
      {"float zero", R"({"n":0.0})", R"({"n":0})"},
      {"negative", R"({"n":-2.5})", R"({"n":-2.5})"},
      {"smallest plain", R"({"n":1e-6})", R"({"n":0.000001})"},
      {"sorted keys", R"({"b":1,"a":{"d":2,"c":3},"B":0})", R"({"B":0,"a":{"c":3,"d":2},"b":1})"},
      {"escapes", R"({"s":"<a href=\"x\">&amp;</a>\n\t\u0001"})", R"({"s":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e\n\t\u0001"})"},
      {"non-ASCII kept", "{\"s\":\"\xC3\xA9\\u00e9\"}", "{\"s\":\"\xC3\xA9\xC3\xA9\"}"},
      {"line comment", "{\"a\":1 // note\n}", R"({"a":1})"},
      {"hash comment", "{\"a\":1 # note\n,\"b\":2}", R"({"a":1,"b":2})"},
      {"block comment", "{/* x\n y */\"a\":1}", R"({"a":1})"},
      {"slash in string", R"({"u":"http://x/#y/*z*/"})", R"({"u":"http://x/#y/*z*/"})"},
      {"escaped quote in string", R"({"u":"a\"//b"})", R"({"u":"a\"//b"})"},
      {"trailing commas", "{\"a\":[1,2,\n],\"b\":{\"c\":1,},}", R"({"a":[1,2],"b":{"c":1}})"},
      {"comma in string kept", R"({"a":",}"})", R"({"a":",}"})"},
      {"text after the value", "{\"a\":1} anything {", R"({"a":1})"},
      {"duplicate key: last wins", R"({"a":1,"a":2})", R"({"a":2})"},
  };
  // The assertion stops at the first input that fails to read and names its case. The exact
  // comparison then checks key order, escapes and number form together.
  for (const Case& c : cases) {
    auto r = readEngineJson(c.in);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(writeEngineJson(r.value()), c.out) << c.name;
  }
}

// Refused inputs are one past the unsigned and signed 64-bit limits, an infinite 1e400, empty and
// cut-off text, an ill-formed byte, single quotes, and two commas in a row, since only one
// trailing comma is allowed.
TEST(EngineJson, RefusesWhatCannotBeKept) {
  // Opening and closing runs of kMaxEngineJsonDepth + 1 (257) brackets give one level too many.
  std::string deep(kMaxEngineJsonDepth + 1, '[');
  deep += std::string(kMaxEngineJsonDepth + 1, ']');
  const std::string cases[] = {
      R"({"n":18446744073709551616})", R"({"n":-9223372036854775809})", R"({"n":1e400})", "", "{\"a\":",
      "{\"s\":\"\xff\"}", "{'a':1}", "{\"a\":1,,}", deep,
  };
  // The prefix keeps the message short for the 514-character deep case.
  for (const std::string& in : cases) EXPECT_FALSE(readEngineJson(in).ok()) << in.substr(0, 40);
  // Exactly 256 levels must still read, so the limit is inclusive.
  std::string ok(kMaxEngineJsonDepth, '[');
  ok += std::string(kMaxEngineJsonDepth, ']');
  EXPECT_TRUE(readEngineJson(ok).ok());
}

TEST(EngineJson, IndentedForm) {
  // The value is parsed with plain nlohmann so only the writer is under test. Members out of order
  // show the sorting, and empty {} and [] stay on one line.
  json v = json::parse(R"({"b":[1,{"x":true}],"a":{},"c":[]})");
  EXPECT_EQ(writeEngineJson(v, true), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"x\": true\n    }\n  ],\n  \"c\": []\n}");
}

TEST(EngineJson, IllFormedTextBecomesReplacementCharacter) {
  // The bytes EF BF BD are the UTF-8 encoding of U+FFFD.
  EXPECT_EQ(writeEngineJson(json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

TEST(EngineJson, KeyMatching) {
  struct Case {
    const char* key;
    const char* name;
    bool want;
  };
  // The two non-ASCII keys that fold to s and k match. A different non-ASCII letter, a prefix, a
  // longer key and an empty key do not.
  const Case cases[] = {
      {"clash_api", "clash_api", true},     {"Clash_API", "clash_api", true},
      {"cla\xC5\xBFh_api", "clash_api", true}, {"\xE2\x84\xAA" "ey", "key", true},
      {"clash_ap", "clash_api", false},     {"clash_apii", "clash_api", false},
      {"cl\xC3\xA1sh_api", "clash_api", false}, {"", "log", false},
  };
  for (const Case& c : cases) EXPECT_EQ(engineKeyMatches(c.key, c.name), c.want) << c.key;
}

}  // namespace
}  // namespace korvald::tunnel
