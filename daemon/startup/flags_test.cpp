/*
 * Checks parseFlags from argument list to result: the forms it accepts, the message, usage and
 * exit status 2 on failure, and usage with exit status 0 on help. It also checks where
 * defaultConfig points and the version line. The fixture sets ProgramData to /pd, so the -config
 * default is /pd/korvald/config.yaml, as kUsage and defaults() expect.
 */
#include "flags.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "version.h"

namespace korvald::startup {
namespace {

// Flags appear sorted by name, and the -socket default shows each backslash doubled because
// defaults are printed quoted.
const char* const kUsage =
    "Usage of korvald:\n"
    "  -config string\n"
    "    \tpath to daemon YAML configuration file (default \"/pd/korvald/config.yaml\")\n"
    "  -interactive\n"
    "    \trun interactively even in non-interactive sessions\n"
    "  -log-level string\n"
    "    \tlog level: trace, debug, info, warn, error, fatal (default \"info\")\n"
    "  -socket string\n"
    "    \tpath to gRPC listen socket (Unix) or named pipe (Windows) (default \"\\\\\\\\.\\\\pipe\\\\korvald\")\n"
    "  -version\n"
    "    \tprint version and exit\n";

class FlagsTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ProgramData", "/pd", 1); }
  void TearDown() override { ::unsetenv("ProgramData"); }
};

// Fields are in Options order: config, socket, log_level, version, interactive.
Options defaults() { return {"/pd/korvald/config.yaml", R"(\\.\pipe\korvald)", "info", false, false}; }

TEST_F(FlagsTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    Options want;
  };
  // Copies the defaults and applies one change, so each case names only what differs.
  auto with = [](auto change) {
    Options o = defaults();
    change(o);
    return o;
  };
  // The last of a repeated flag wins, and a flag that takes a value takes the next argument even
  // when it looks like a flag. The first non-flag argument, a lone "-" or "--" ends parsing,
  // leaving the rest unread.
  const Case cases[] = {
      {{}, defaults()},
      {{"-config", "/x.yaml"}, with([](Options& o) { o.config = "/x.yaml"; })},
      {{"-config=/x.yaml"}, with([](Options& o) { o.config = "/x.yaml"; })},
      {{"--config", "/x.yaml"}, with([](Options& o) { o.config = "/x.yaml"; })},
      {{"--config=a=b"}, with([](Options& o) { o.config = "a=b"; })},
      {{"-config="}, with([](Options& o) { o.config = ""; })},
      {{"-config", "a", "-config", "b"}, with([](Options& o) { o.config = "b"; })},
      {{"-log-level", "-version"}, with([](Options& o) { o.log_level = "-version"; })},
      {{"-socket", "127.0.0.1:6000"}, with([](Options& o) { o.socket = "127.0.0.1:6000"; })},
      {{"-version"}, with([](Options& o) { o.version = true; })},
      {{"--interactive"}, with([](Options& o) { o.interactive = true; })},
      {{"-version=true"}, with([](Options& o) { o.version = true; })},
      {{"-version=T"}, with([](Options& o) { o.version = true; })},
      {{"-version=1", "-version=False"}, defaults()},
      // A bool flag never takes the next argument; parsing stops there.
      {{"-version", "false", "-interactive"}, with([](Options& o) { o.version = true; })},
      {{"stray", "-version"}, defaults()},
      {{"--", "-version"}, defaults()},
      {{"-", "-version"}, defaults()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CommandLine got = parseFlags(c.args);
    ASSERT_TRUE(got.options);
    EXPECT_EQ(got.options->config, c.want.config);
    EXPECT_EQ(got.options->socket, c.want.socket);
    EXPECT_EQ(got.options->log_level, c.want.log_level);
    EXPECT_EQ(got.options->version, c.want.version);
    EXPECT_EQ(got.options->interactive, c.want.interactive);
    EXPECT_EQ(got.stderr_text, "");
  }
}

// Flag names are case-sensitive, and two leading dashes report the name with one. A value flag at
// the end lacks its argument. A bool given with "=" must be one of the accepted spellings. Three
// dashes and an empty name are bad syntax.
TEST_F(FlagsTest, FailuresPrintMessageAndUsageAndExitTwo) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-Config", "a"}, "flag provided but not defined: -Config"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-version", "-log-level"}, "flag needs an argument: -log-level"},
      {{"-version=x"}, "invalid boolean value \"x\" for -version: parse error"},
      {{"-interactive="}, "invalid boolean value \"\" for -interactive: parse error"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"---config"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    CommandLine got = parseFlags(args);
    EXPECT_FALSE(got.options);
    EXPECT_EQ(got.exit_code, 2);
    // The message comes first, then a newline, then the whole usage text.
    EXPECT_EQ(got.stderr_text, message + "\n" + kUsage);
  }
}

// Help wins even as -h=1. In the last case, parsing stops at -help before it reaches the undefined
// -x.
TEST_F(FlagsTest, HelpPrintsUsageAndExitsZero) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"-help"}, {"--help"}, {"-h=1"},
                                                                {"-version", "-help", "-x"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    CommandLine got = parseFlags(args);
    EXPECT_FALSE(got.options);
    EXPECT_EQ(got.exit_code, 0);
    EXPECT_EQ(got.stderr_text, kUsage);
  }
}

// A plain test without the fixture, so it sets and clears ProgramData and TMPDIR itself.
TEST(DefaultConfig, IsInTheFallbackFolderWithoutProgramData) {
  ::unsetenv("ProgramData");
  ::setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(defaultConfig(), "/var/tmp/korvald/config.yaml");
  ::unsetenv("TMPDIR");
  ::setenv("ProgramData", "/srv/data", 1);
  EXPECT_EQ(defaultConfig(), "/srv/data/korvald/config.yaml");
  ::unsetenv("ProgramData");
}

TEST(Version, LineCarriesTheBuildValues) {
  EXPECT_EQ(versionLine(), "korvald " EXPECTED_VERSION " (built " EXPECTED_BUILD_TIME ") windows/amd64\n");
}

}  // namespace
}  // namespace korvald::startup
