/*
 * Tests readEngineJson and writeEngineJson as a pair, driven by tables. Each accepted input is
 * read and then written compactly, so one expected string shows both what the reader kept and the
 * writer's form. Refused inputs are matched by a substring of the error message. Indented output
 * and the replacement of ill-formed UTF-8 are matched as exact strings, and member lookup goes
 * through engineKeyMatches, engineMember and engineMemberOrAdd.
 */
#include "tunnel/singbox/singbox_json.h"

#include <gtest/gtest.h>

namespace korvald::tunnel::singbox {
namespace {

using nlohmann::json;

// Reading what the engine reads and writing it back compactly.
TEST(EngineJson, RoundTrips) {
  // `in` is raw engine text, and `out` is the exact compact writing expected after reading it;
  // `name` only labels failures.
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Float cases trace through formatFloat. "1.0" gives to_chars "1e+00", so exp is 0 and whole is
  // 1, giving "1". "1e-6" stays plain: "0." plus five zeros plus "1". "1.5e-7" gives "1.5e-07",
  // and the zero after "e-" is erased. "1e21" keeps "1e+21". Under byte order "C" (0x43) sorts
  // before "a".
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
      {"sorted keys", R"({"b":1,"a":{"d":2,"c":3},"C":0})", R"({"C":0,"a":{"c":3,"d":2},"b":1})"},
      {"escapes", R"({"s":"<a href=\"x\">&amp;</a>\n\t\u0001"})", R"({"s":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e\n\t\u0001"})"},
      {"non-ASCII kept", "{\"s\":\"\xC3\xA9\\u00e9\"}", "{\"s\":\"\xC3\xA9\xC3\xA9\"}"},
      {"line comment", "{\"a\":1 // note\n}", R"({"a":1})"},
      {"hash comment", "{\"a\":1 # note\n,\"b\":2}", R"({"a":1,"b":2})"},
      {"block comment", "{/* x\n y */\"a\":1}", R"({"a":1})"},
      {"slash in string", R"({"u":"http://x/#y/*z*/"})", R"({"u":"http://x/#y/*z*/"})"},
      {"escaped quote in string", R"({"u":"a\"//b"})", R"({"u":"a\"//b"})"},
      {"trailing commas", "{\"a\":[1,2,\n],\"b\":{\"c\":1,},}", R"({"a":[1,2],"b":{"c":1}})"},
      {"comma in string kept", R"({"a":",}"})", R"({"a":",}"})"},
      {"comment after the value", "{\"a\":1} // end\n", R"({"a":1})"},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", R"({"a":1})"},
      {"same name in two objects", R"({"a":{"a":1},"b":{"a":2}})", R"({"a":{"a":1},"b":{"a":2}})"},
      {"non-ASCII letters in two cases are two names", "{\"\xC3\xA9\":1,\"\xC3\x89\":2}", "{\"\xC3\x89\":2,\"\xC3\xA9\":1}"},
  };
  // ASSERT_TRUE ends the test at the first refused input, so r.value() is never read from a failed
  // result.
  for (const Case& c : cases) {
    auto r = readEngineJson(c.in);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(writeEngineJson(r.value()), c.out) << c.name;
  }
}

TEST(EngineJson, RefusesWhatCannotBeKept) {
  // 257 nested arrays. The 257th start_array raises the depth past the limit of 256, so deeper()
  // refuses it.
  std::string deep(kMaxEngineJsonDepth + 1, '[');
  deep += std::string(kMaxEngineJsonDepth + 1, ']');
  struct Case {
    std::string in;
    const char* why;
  };
  // The range, duplicate and nesting messages come from CheckedBuilder. An integer too wide for 64
  // bits reaches number_float as text without '.', 'e' or 'E'. The other messages are the
  // library's parse errors, which parse_error stores. Duplicates report the later spelling
  // unfolded, such as "LOG", or "clash" after the long-s form.
  const Case cases[] = {
      {R"({"n":18446744073709551616})", "integer out of 64-bit range"},
      {R"({"n":-9223372036854775809})", "integer out of 64-bit range"},
      {R"({"n":1e400})", "number overflow"},
      {"", "syntax error"},
      {"{\"a\":", "syntax error"},
      {"{\"s\":\"\xff\"}", "ill-formed UTF-8"},
      {"{\"s\":\"\xC3\"}", "ill-formed UTF-8"},
      {"{\"s\":\"\xED\xA0\x80\"}", "ill-formed UTF-8"},
      {R"({"s":"\ud800"})", "surrogate"},
      {R"({"s":"\udc00x"})", "surrogate"},
      {R"({"s":"\ud800\u0041"})", "surrogate"},
      {R"({"s":"\x41"})", "syntax error"},
      {R"({"s":"\u12"})", "syntax error"},
      {"{\"s\":\"a\tb\"}", "syntax error"},
      {"{'a':1}", "syntax error"},
      {"{\"a\":1,,}", "syntax error"},
      {"{\"a\":1} anything {", "expected end of input"},
      {"{\"a\":1}{\"b\":2}", "expected end of input"},
      {"\xFF\xFE{}", "syntax error"},
      {R"({"a":1,"a":2})", "duplicate member name: \"a\""},
      {R"({"log":{"output":"/x"},"LOG":{}})", "duplicate member name: \"LOG\""},
      {"{\"cla\xC5\xBFh\":1,\"clash\":2}", "duplicate member name: \"clash\""},
      {"{\"\xE2\x84\xAA\":1,\"k\":2}", "duplicate member name: \"k\""},
      {deep, "nesting deeper than 256"},
  };
  for (const Case& c : cases) {
    auto r = readEngineJson(c.in);
    // Only the first 40 bytes are shown, so the long nesting input does not flood the failure
    // message.
    ASSERT_FALSE(r.ok()) << c.in.substr(0, 40);
    EXPECT_NE(r.error().message().find(c.why), std::string::npos) << c.in.substr(0, 40) << ": " << r.error().message();
  }
  // Exactly 256 levels are read, which shows that the limit itself is still accepted.
  std::string ok(kMaxEngineJsonDepth, '[');
  ok += std::string(kMaxEngineJsonDepth, ']');
  EXPECT_TRUE(readEngineJson(ok).ok());
}

TEST(EngineJson, IndentedForm) {
  // The library's own parser builds the input, since only the writer is under test here. Empty
  // "{}" and "[]" stay on one line.
  json v = json::parse(R"({"b":[1,{"x":true}],"a":{},"c":[]})");
  EXPECT_EQ(writeEngineJson(v, true), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"x\": true\n    }\n  ],\n  \"c\": []\n}");
}

TEST(EngineJson, IllFormedTextBecomesReplacementCharacter) {
  // The byte 0xFF is not valid UTF-8, so it is written as EF BF BD, which is U+FFFD.
  EXPECT_EQ(writeEngineJson(json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

TEST(EngineJson, KeyMatching) {
  struct Case {
    const char* key;
    const char* name;
    bool want;
  };
  // "cl\xC3\xA1sh_api" does not match because foldedName maps only long s and the Kelvin sign. An
  // empty key folds to "" and never equals a name.
  const Case cases[] = {
      {"clash_api", "clash_api", true},     {"Clash_API", "clash_api", true},
      {"cla\xC5\xBFh_api", "clash_api", true}, {"\xE2\x84\xAA" "ey", "key", true},
      {"clash_ap", "clash_api", false},     {"clash_apii", "clash_api", false},
      {"cl\xC3\xA1sh_api", "clash_api", false}, {"", "log", false},
  };
  for (const Case& c : cases) EXPECT_EQ(engineKeyMatches(c.key, c.name), c.want) << c.key;
}

TEST(EngineJson, MembersFoundAsTheEngineFindsThem) {
  json v = json::parse(R"({"Route":{"x":1},"log":null})");
  ASSERT_NE(engineMember(v, "route"), nullptr);
  EXPECT_EQ(*engineMember(v, "route"), json({{"x", 1}}));
  EXPECT_EQ(engineMember(v, "dns"), nullptr);
  // The existing "Route" is returned, so "y" lands under that spelling. The absent "dns" is added
  // under the exact name given.
  engineMemberOrAdd(v, "route")["y"] = 2;
  engineMemberOrAdd(v, "dns") = 3;
  EXPECT_EQ(v, json::parse(R"({"Route":{"x":1,"y":2},"log":null,"dns":3})"));
  json notObject = json::array();
  EXPECT_EQ(engineMember(notObject, "route"), nullptr);
}

}  // namespace
}  // namespace korvald::tunnel::singbox
