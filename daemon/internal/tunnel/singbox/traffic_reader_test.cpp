#include "tunnel/singbox/traffic_reader.h"

#include <gtest/gtest.h>

namespace korvald::tunnel::singbox {
namespace {

struct LineCase {
  const char* line;
  std::optional<TrafficSample> sample;
};

class TrafficLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(TrafficLine, Decodes) {
  auto got = parseTrafficLine(GetParam().line);
  ASSERT_EQ(got.has_value(), GetParam().sample.has_value());
  if (got) {
    EXPECT_EQ(got->up, GetParam().sample->up);
    EXPECT_EQ(got->down, GetParam().sample->down);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TrafficLine,
    ::testing::Values(LineCase{R"({"up":12,"down":34})", TrafficSample{12, 34}},
                      LineCase{R"(  data: {"up":12,"down":34}  )", TrafficSample{12, 34}},
                      LineCase{R"(data:{"down":5})", TrafficSample{0, 5}},
                      LineCase{R"({"other":1})", TrafficSample{0, 0}},
                      LineCase{R"({"up":null,"down":2})", TrafficSample{0, 2}},
                      LineCase{R"({"up":18446744073709551615,"down":0})", TrafficSample{UINT64_MAX, 0}},
                      LineCase{"", std::nullopt}, LineCase{"   ", std::nullopt}, LineCase{"data:", std::nullopt},
                      LineCase{"not json", std::nullopt}, LineCase{"[1,2]", std::nullopt},
                      LineCase{R"({"up":-1,"down":2})", std::nullopt}, LineCase{R"({"up":1.5})", std::nullopt},
                      LineCase{R"({"up":"7"})", std::nullopt}, LineCase{R"({"up":1} trailing)", std::nullopt}));

// An interface's counter only grows; one that went back came up anew.
TEST(CounterAdvance, NeverBackwards) {
  EXPECT_EQ(counterAdvance(0, 0), 0u);
  EXPECT_EQ(counterAdvance(0, 1500), 1500u);
  EXPECT_EQ(counterAdvance(1500, 4000), 2500u);
  EXPECT_EQ(counterAdvance(4000, 4000), 0u);
  EXPECT_EQ(counterAdvance(4000, 100), 100u);
  EXPECT_EQ(counterAdvance(UINT64_MAX - 1, UINT64_MAX), 1u);
}

}  // namespace
}  // namespace korvald::tunnel::singbox
