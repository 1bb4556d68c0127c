/*
 * Tests the Windows known folders. The program data, home and local app data folders must match
 * the environment as it stands, yet stay the same once those variables are overridden, which shows
 * they come from the shell. Further tests cover the temp folder's trailing separator, the
 * executable path with and without its override variable, and join's separators. ScopedEnv
 * restores every variable it changes when the test ends.
 */
#include "platform/known_folders.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "windows_test_support.h"

namespace {

namespace folders = platform::folders;
using platform::testing::ScopedEnv;

std::string env_of(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool is_folder(const std::string& path) {
  DWORD attributes = ::GetFileAttributesA(path.c_str());
  // INVALID_FILE_ATTRIBUTES is checked first because that all-ones value also has the directory
  // bit set.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The known folders come from the shell, not from variables a caller set.
TEST(WindowsKnownFolders, AreTheShellsAndNotTheEnvironments) {
  const std::string program_data = folders::program_data();
  const auto home = folders::home();
  const auto local = folders::local_app_data();
  ASSERT_FALSE(program_data.empty());
  ASSERT_TRUE(home && local);
  // The environment as it stands agrees with the shell's folders, so these equalities hold before
  // any override.
  EXPECT_EQ(program_data, env_of("ProgramData"));
  EXPECT_EQ(*home, env_of("USERPROFILE"));
  EXPECT_EQ(*local, env_of("LOCALAPPDATA"));
  for (const auto& path : {program_data, *home, *local}) EXPECT_TRUE(is_folder(path)) << path;

  // With all three variables pointing elsewhere, the results stay as first read; each ScopedEnv
  // restores its variable at the end of the test.
  ScopedEnv a("ProgramData", "C:\\elsewhere"), b("USERPROFILE", "C:\\elsewhere"), c("LOCALAPPDATA", "C:\\elsewhere");
  EXPECT_EQ(folders::program_data(), program_data);
  EXPECT_EQ(folders::home(), home);
  EXPECT_EQ(folders::local_app_data(), local);
}

TEST(WindowsKnownFolders, TempDirIsTheSystemsWithoutItsSeparator) {
  const std::string temp = folders::temp_dir();
  ASSERT_FALSE(temp.empty());
  EXPECT_NE(temp.back(), '\\');
  EXPECT_TRUE(is_folder(temp)) << temp;
  // A drive root is the one temp folder that keeps its trailing backslash.
  ScopedEnv tmp("TMP", "C:\\");
  EXPECT_EQ(folders::temp_dir(), "C:\\") << "a drive's root keeps its separator";
}

TEST(WindowsKnownFolders, ExecutablePathIsOwnUnlessOverridden) {
  wchar_t own[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, own, MAX_PATH);
  char own_utf8[MAX_PATH * 3];
  // n has no terminator, so m bytes are converted. MAX_PATH * 3 covers up to three UTF-8 bytes per
  // UTF-16 unit.
  int m = ::WideCharToMultiByte(CP_UTF8, 0, own, static_cast<int>(n), own_utf8, sizeof own_utf8, nullptr, nullptr);
  {
    // With the override unset, executable_path falls back to the module's own file name.
    ScopedEnv env("PLATFORM_EXECUTABLE_PATH", std::nullopt);
    EXPECT_EQ(folders::executable_path(), std::string(own_utf8, static_cast<size_t>(m)));
    EXPECT_TRUE(folders::executable_path().ends_with(".exe"));
  }
  ScopedEnv env("PLATFORM_EXECUTABLE_PATH", "C:\\Program Files\\Quillon\\quillon-desktop.exe");
  EXPECT_EQ(folders::executable_path(), "C:\\Program Files\\Quillon\\quillon-desktop.exe");
}

TEST(WindowsKnownFolders, JoinPutsOneBackslashBetweenParts) {
  const struct {
    const char *a, *b, *expected;
  } cases[] = {
      {"C:\\a", "b", "C:\\a\\b"},   {"C:\\a\\", "b", "C:\\a\\b"}, {"C:\\a", "\\b", "C:\\a\\b"},
      {"C:\\a/", "/b\\c", "C:\\a\\b\\c"}, {"", "b", "b"},        {"C:\\a", "", "C:\\a"},
      {"C:\\", "b", "C:\\b"},       {"a", "\\", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(folders::join(c.a, c.b), c.expected) << c.a << " + " << c.b;
}

}  // namespace
