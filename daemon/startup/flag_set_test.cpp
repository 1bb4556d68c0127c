/*
 * Tests FlagSet's usage text, the quoting of string defaults, the boolean spellings it accepts and
 * how it handles help. Each test builds a fresh FlagSet, declares flags bound to local variables,
 * and checks either the text Usage builds, the free helpers go_quote and parse_go_bool, or the
 * outcome Parse reports.
 */
#include "flag_set.h"

#include <gtest/gtest.h>

namespace korvald::startup {
namespace {

// The flags are declared in the order b, verbose, n, e, but the usage lists them as b, e, n,
// verbose, so entries are sorted by name. Only the bool with a one-letter name keeps its help on
// the same line after a tab. The backquoted word becomes the shown type. An empty string default
// and a false default are left out.
TEST(FlagSet, UsageLayoutFollowsGo) {
  bool b = false, verbose = true;
  std::string name, empty;
  FlagSet flags("prog");
  flags.Bool(&b, "b", false, "one-letter bool");
  flags.Bool(&verbose, "verbose", true, "multi\nline");
  flags.String(&name, "n", "x y", "a `file` to read");
  flags.String(&empty, "e", "", "no default shown");
  EXPECT_EQ(flags.Usage(),
            "Usage of prog:\n"
            "  -b\tone-letter bool\n"
            "  -e string\n    \tno default shown\n"
            "  -n file\n    \ta file to read (default \"x y\")\n"
            "  -verbose\n    \tmulti\n    \tline (default true)\n");
}

// Each case pairs an input with its quoted form: backslashes and quotes get escaped, control bytes
// get short or hex escapes, and multi-byte sequences are either kept as they are or escaped.
TEST(FlagSet, QuotesLikeGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {R"(\\.\pipe\x)", R"("\\\\.\\pipe\\x")"},
      {"a\"b", R"("a\"b")"},
      {"\t\n\r\a\b\f\v", R"("\t\n\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xe0\x80\x80", R"("\xe0\x80\x80")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(go_quote(in), want) << in;
}

// Only these exact spellings count; mixed case such as tRUE, an empty text and a leading space are
// refused.
TEST(FlagSet, BooleanTextsAreGos) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    bool v = false;
    EXPECT_TRUE(parse_go_bool(t, &v) && v) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool v = true;
    EXPECT_TRUE(parse_go_bool(f, &v) && !v) << f;
  }
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) {
    bool v = false;
    EXPECT_FALSE(parse_go_bool(bad, &v)) << bad;
  }
}

// Declaring "help" makes -help set that flag, while the undeclared -h still asks for help.
TEST(FlagSet, DeclaredHelpFlagIsAnOrdinaryFlag) {
  bool help = false;
  FlagSet flags("prog");
  flags.Bool(&help, "help", false, "custom help");
  auto parsed = flags.Parse({"-help"});
  EXPECT_EQ(parsed.outcome, FlagParseResult::Outcome::Parsed);
  EXPECT_TRUE(help);
  EXPECT_EQ(flags.Parse({"-h"}).outcome, FlagParseResult::Outcome::Help);
}

}  // namespace
}  // namespace korvald::startup
