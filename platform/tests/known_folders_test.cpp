/*
 * Tests the folder lookups with environment variables set or cleared through ScopedEnv: program
 * data passes its variable through, the temp folder comes from the first non-empty of TMPDIR, TMP
 * and TEMP, and home and local app data fall back to the account. The executable path follows
 * /proc/self/exe unless it is overridden, and join keeps exactly one separator.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace {

using platform::testing::ScopedEnv;
namespace folders = platform::folders;

TEST(KnownFolders, ProgramDataIsTheEnvironmentValue) {
  {
    ScopedEnv env("ProgramData", "/srv/programdata");
    EXPECT_EQ(folders::program_data(), "/srv/programdata");
  }
  ScopedEnv env("ProgramData", std::nullopt);
  // A cleared variable gives an empty string, with no fallback folder.
  EXPECT_EQ(folders::program_data(), "");
}

TEST(KnownFolders, TempDirTakesTheFirstSetVariable) {
  const struct {
    std::optional<std::string> tmpdir, tmp, temp;
    std::string expected;
  } cases[] = {
      {"/a", "/b", "/c", "/a"},
      {std::nullopt, "/b", "/c", "/b"},
      {"", "", "/c", "/c"},
      {std::nullopt, std::nullopt, std::nullopt, "/tmp"},
  };
  // An empty variable counts as unset: in the third case both empty values are passed over to
  // reach TEMP.
  for (const auto& c : cases) {
    ScopedEnv a("TMPDIR", c.tmpdir), b("TMP", c.tmp), t("TEMP", c.temp);
    EXPECT_EQ(folders::temp_dir(), c.expected);
  }
}

TEST(KnownFolders, HomeAndLocalAppData) {
  const std::string account_home = getpwuid(getuid())->pw_dir;
  const struct {
    std::optional<std::string> home, local_app_data;
    std::string expected_home, expected_local;
  } cases[] = {
      {"/home/u", "/data/local", "/home/u", "/data/local"},
      {"/home/u", std::nullopt, "/home/u", "/home/u/.local/share"},
      {"", "", account_home, account_home + "/.local/share"},
  };
  // An empty HOME falls back to the account's home from the password database, and local app data
  // is then built from that home.
  for (const auto& c : cases) {
    ScopedEnv h("HOME", c.home), l("LOCALAPPDATA", c.local_app_data);
    EXPECT_EQ(folders::home(), c.expected_home);
    EXPECT_EQ(folders::local_app_data(), c.expected_local);
  }
}

TEST(KnownFolders, ExecutablePathIsOwnUnlessOverridden) {
  {
    ScopedEnv env("PLATFORM_EXECUTABLE_PATH", std::nullopt);
    EXPECT_EQ(folders::executable_path(), std::filesystem::read_symlink("/proc/self/exe").string());
  }
  ScopedEnv env("PLATFORM_EXECUTABLE_PATH", "/opt/quillon/quillon-desktop");
  EXPECT_EQ(folders::executable_path(), "/opt/quillon/quillon-desktop");
}

TEST(KnownFolders, JoinPutsOneSeparatorBetweenParts) {
  const struct {
    const char *a, *b, *expected;
  } cases[] = {
      {"/a", "b", "/a/b"},  {"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"}, {"/a//", "//b/c", "/a/b/c"},
      {"", "b", "b"},       {"/a", "", "/a"},     {"/", "b", "/b"},     {"a", "/", "a"},
  };
  // Separators are merged only at the join, so "/a//" + "//b/c" gives "/a/b/c", and an empty or
  // lone-separator side leaves the other side unchanged.
  for (const auto& c : cases) EXPECT_EQ(folders::join(c.a, c.b), c.expected) << c.a << " + " << c.b;
}

}  // namespace
