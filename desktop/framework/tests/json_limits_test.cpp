/*
 * Tests parse_json, which parses text but refuses nesting beyond a depth limit (128 by default),
 * and nested_deeper_than, which measures the depth of a value already built. Both are checked at
 * depths far beyond what recursion could survive.
 */
#include "framework/json_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::framework {
namespace {

// Builds depth levels of empty arrays: arrays(2) is two opening brackets followed by two closing
// ones.
std::string arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonLimits, ParsesWithinTheDepthAndRefusesBeyond) {
  struct Case {
    std::string text;
    std::string error;  // empty: parsed
  };
  // An object counts as a level. An object holding 127 nested arrays is exactly 128 deep and
  // parses, while the same object holding 128 arrays fails.
  const Case cases[] = {
      {arrays(128), ""},
      {"{\"a\":" + arrays(127) + "}", ""},
      {arrays(129), "nested deeper than 128 levels"},
      {"{\"a\":" + arrays(128) + "}", "nested deeper than 128 levels"},
      {arrays(150000), "nested deeper than 128 levels"},
      {std::string(150000, '['), "nested deeper than 128 levels"},
      // Brackets inside strings are text, not nesting.
      {"[\"" + std::string(1000, '[') + "\"]", ""},
      {"[1, 2", "not valid JSON"},
      {"", "not valid JSON"},
      {"\"plain\"", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.text.substr(0, 40) << ": " << parsed.error().message();
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text.substr(0, 40);
      EXPECT_EQ(parsed.error().message(), c.error) << c.text.substr(0, 40);
    }
  }
  // The second argument lowers the limit. [[1]] has two levels, one too many for a limit of 1.
  auto small = parse_json("[[1]]", 1);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().message(), "nested deeper than 1 levels");
  EXPECT_EQ(*parse_json("{\"k\":[1,{\"x\":null}]}"), nlohmann::json::parse("{\"k\":[1,{\"x\":null}]}"));
}

TEST(JsonLimits, DepthOfABuiltValue) {
  EXPECT_FALSE(nested_deeper_than(nlohmann::json(5), 0));
  EXPECT_FALSE(nested_deeper_than(nlohmann::json::parse(arrays(128))));
  EXPECT_TRUE(nested_deeper_than(nlohmann::json::parse(arrays(129))));
  // This value is four levels deep: the outer array, the object, and two nested arrays. So it is
  // deeper than 3 but not deeper than 4.
  EXPECT_TRUE(nested_deeper_than(nlohmann::json::parse("[1, {\"a\": [[]]}]"), 3));
  EXPECT_FALSE(nested_deeper_than(nlohmann::json::parse("[1, {\"a\": [[]]}]"), 4));
  // Far past any stack: looked at without recursion.
  EXPECT_TRUE(nested_deeper_than(nlohmann::json::parse(arrays(150000))));
}

}  // namespace
}  // namespace quillon::framework
