/*
 * Tests that EngineOutputGuard hands its sink whole lines with a quoted file line replaced. A
 * table of chunk sequences is checked against the joined output, and a separate test covers lines
 * of the service's own profile.
 */
#include "tunnel/engine_output_guard.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvald::tunnel {
namespace {

struct GuardCase {
  const char* name;
  std::vector<std::string> chunks;
  /// What the sink was handed, joined.
  std::string logged;
};

class Guard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(Guard, HandsOnWholeLinesWithoutAFilesLine) {
  std::string logged;
  {
    // The inner block ends the guard before the comparison, so its destructor hands on a last line
    // that has no line end.
    EngineOutputGuard guard([&](std::string_view text) { logged += text; });
    for (const std::string& c : GetParam().chunks) guard.write(c);
  }
  EXPECT_EQ(logged, GetParam().logged);
}

// In splitAcrossChunks the first chunk has no line end and is held back, so the quote is matched
// only on the joined line. In ordinaryIn there is no second colon after the digits, so the pattern
// does not match.
INSTANTIATE_TEST_SUITE_P(
    Output, Guard,
    ::testing::Values(
        GuardCase{"plain", {"2026-01-01 Initialization Sequence Completed\n"}, "2026-01-01 Initialization Sequence Completed\n"},
        GuardCase{"optionError",
                  {"Options error: Unrecognized option or missing or extra parameter(s) in /etc/shadow:1: root:$y$j9T$x (2.6.14)\n"},
                  "Options error: Unrecognized option or missing or extra parameter(s) in a file the engine read (withheld)\n"},
        GuardCase{"splitAcrossChunks",
                  {"Options error: bad in /root/cl", "ient:12: secret-word (2.6.14)\nnext line\n"},
                  "Options error: bad in a file the engine read (withheld)\nnext line\n"},
        GuardCase{"amongOtherLines",
                  {"a\nOptions error: x in /etc/ccd/c:3: y\nb\n"},
                  "a\nOptions error: x in a file the engine read (withheld)\nb\n"},
        GuardCase{"lastLineWithoutEnd", {"a\nOptions error: x in /f:2: y"}, "a\nOptions error: x in a file the engine read (withheld)"},
        // "in" with no file and line after it is an ordinary word.
        GuardCase{"ordinaryIn", {"logged in as 10:20 user\n"}, "logged in as 10:20 user\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The service's own profile: a refused directive of the caller's is named
// by the caller's line, a block's inside and every other file stay withheld.
TEST(Guard, NamesTheLineOfTheServicesOwnProfile) {
  auto own = std::make_shared<OwnEngineFile>();
  own->path = "/ProgramData/korvald/openvpn.ovpn";
  own->lines = {std::make_pair(1, std::string("client")), std::make_pair(4, std::string("key")), std::nullopt,
                std::make_pair(9, std::string("keysize"))};
  const std::string prefix = "Options error: Unrecognized option or missing or extra parameter(s) in ";
  const std::pair<std::string, std::string> cases[] = {
      {prefix + own->path + ":4: keysize (2.6.14)\n", prefix + "the profile, line 9: keysize\n"},
      {prefix + own->path + ":2: key (2.6.14)\n", prefix + "the profile, line 4: key\n"},
      {prefix + own->path + ":3: MIIEvQIBADANBg (2.6.14)\n", prefix + "a file the engine read (withheld)\n"},
      {prefix + own->path + ":5: x (2.6.14)\n", prefix + "a file the engine read (withheld)\n"},
      {prefix + "/etc/shadow:4: root:$y$ (2.6.14)\n", prefix + "a file the engine read (withheld)\n"},
      {prefix + own->path + "x:1: a\n", prefix + "a file the engine read (withheld)\n"},
  };
  for (const auto& [in, want] : cases) {
    std::string logged;
    {
      EngineOutputGuard guard([&](std::string_view text) { logged += text; }, own);
      guard.write(in);
    }
    EXPECT_EQ(logged, want) << in;
  }
}

}  // namespace
}  // namespace korvald::tunnel
