/*
 * Tests the platform::trust checks. administrator_only, trusted_executable and private_folder
 * refuse any path that is not absolute with one shared message. A file this account writes is
 * refused as not the administrator's, and the system's own reg.exe passes. A private folder made
 * under program data stays administrator-only while others may only read it, and fails the check
 * once everyone may write.
 */
#include "platform/trusted_path.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ascii.h"
#include "platform/known_folders.h"
#include "platform/safe_file.h"
#include "windows_test_support.h"

namespace {

namespace trust = platform::trust;
using ::testing::EndsWith;

// Same length rule as GetSystemDirectoryA's: n characters, then the tool's name.
std::string system_tool(const char* name) {
  char buf[MAX_PATH];
  UINT n = ::GetSystemDirectoryA(buf, MAX_PATH);
  return std::string(buf, n) + "\\" + name;
}

TEST(WindowsTrustedPath, RefusesRelativePaths) {
  // "\\Windows\\reg.exe" is rooted but has no drive, so it counts as relative, as does the empty
  // path.
  for (const std::string path : {"reg.exe", "System32\\reg.exe", "\\Windows\\reg.exe", ""}) {
    const std::string expected = "\"" + path + "\" is not an absolute path";
    EXPECT_EQ(trust::administrator_only(path).error().message(), expected);
    EXPECT_EQ(trust::trusted_executable(path).error().message(), expected);
    EXPECT_EQ(trust::private_folder(path).error().message(), expected);
  }
}

// What this account made is not the administrator's (the tests never run
// as SYSTEM): it is refused, whatever it holds.
TEST(WindowsTrustedPath, RefusesWhatAnotherAccountOwns) {
  const std::string file =
      platform::folders::temp_dir() + "\\trusted-" + std::to_string(::GetCurrentProcessId()) + ".exe";
  ASSERT_TRUE(platform::write_file_safely(file, "MZ").ok());
  // S-1-5-18 is the LocalSystem SID; running as it would make this account's file the
  // administrator's, and the refusals below would not hold.
  ASSERT_NE(platform::testing::own_account(), "S-1-5-18");
  auto only = trust::administrator_only(file);
  ASSERT_FALSE(only.ok());
  EXPECT_EQ(only.error().message(), file + " is not owned by the administrator");
  EXPECT_FALSE(trust::trusted_executable(file).ok());
  auto read = trust::read_trusted_file(file);
  ASSERT_FALSE(read.ok());
  EXPECT_THAT(read.error().message(), ::testing::StartsWith("read " + file + ": "));
  // A file that does not exist is also refused.
  EXPECT_FALSE(trust::trusted_executable(file + ".missing").ok());
  ::DeleteFileA(file.c_str());
}

TEST(WindowsTrustedPath, NotUnderWineTheSystemsOwnToolsAreTrusted) {
  SKIP_UNDER_WINE("Wine keeps no file owners or ACLs");
  const std::string reg = system_tool("reg.exe");
  EXPECT_TRUE(trust::administrator_only(reg).ok()) << trust::administrator_only(reg).error().message();
  auto resolved = trust::trusted_executable(reg);
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  // trusted_executable returns the resolved path, so only its lower-cased ending is checked.
  EXPECT_THAT(platform::ascii_lower(*resolved), EndsWith("\\system32\\reg.exe"));
  auto temp = trust::administrator_only(platform::folders::temp_dir());
  EXPECT_FALSE(temp.ok()) << "the user's temporary folder is the user's";
}

// Run as SYSTEM or elevated, whose new files Administrators or SYSTEM own.
TEST(WindowsTrustedPath, NotUnderWineAPrivateFolderAndItsFiles) {
  SKIP_UNDER_WINE("Wine keeps no file owners or ACLs");
  const std::string folder = platform::folders::program_data() + "\\quillon-trust-test-" +
                             std::to_string(::GetCurrentProcessId());
  // Both levels are created, as the cleanup that removes made and then folder shows.
  auto made = trust::private_folder(folder + "\\inner");
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(trust::administrator_only(*made).ok());
  // open_private_append returns a handle wrapper; reset releases it before the file is read back.
  auto log = trust::open_private_append(*made + "\\x.log", 0640, std::nullopt);
  ASSERT_TRUE(log.ok()) << log.error().message();
  DWORD n = 0;
  ASSERT_TRUE(::WriteFile(log->get(), "line\n", 5, &n, nullptr));
  log->reset();
  EXPECT_EQ(*trust::read_trusted_file(*made + "\\x.log"), "line\n");
  // Unix-style modes: 0755 lets others read but not write and still passes administrator_only,
  // while 0777 lets them write and fails it.
  ASSERT_TRUE(trust::set_folder_access(*made, 0755, std::nullopt).ok());
  EXPECT_TRUE(trust::administrator_only(*made).ok()) << "others may read, not write";
  ASSERT_TRUE(trust::set_folder_access(*made, 0777, std::nullopt).ok());
  EXPECT_FALSE(trust::administrator_only(*made).ok());
  ::DeleteFileA((*made + "\\x.log").c_str());
  ::RemoveDirectoryA(made->c_str());
  ::RemoveDirectoryA(folder.c_str());
}

}  // namespace
