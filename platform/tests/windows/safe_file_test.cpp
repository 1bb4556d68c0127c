/*
 * Tests the file layer against real files, each test in its own folder below the temporary folder.
 * Folder creates that folder, joins names onto it and lists its entries, so a test can prove that
 * no temporary file is left behind. Writes are checked by reading them back, failures by their
 * message prefixes, and new files by their security descriptor. Symbolic links are checked for
 * being replaced on write and refused on owner-checked reads.
 */
#include "platform/safe_file.h"

#include <windows.h>
#include <aclapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/known_folders.h"
#include "windows_test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fresh folder below the temporary folder, removed with its files.
class Folder {
 public:
  Folder() {
    // The process id and the running test's name keep concurrent runs and separate tests from
    // sharing a folder.
    path_ = platform::folders::temp_dir() + "\\safe-file-" + std::to_string(::GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ::CreateDirectoryA(path_.c_str(), nullptr);
  }
  ~Folder() {
    // Only plain files are deleted; a subfolder left inside makes RemoveDirectoryA fail, which is
    // why the tests remove their own subfolders.
    for (const auto& name : names()) ::DeleteFileA((path_ + "\\" + name).c_str());
    ::RemoveDirectoryA(path_.c_str());
  }
  // Joins with a backslash, so dir / "" yields the folder path with a trailing separator, as used
  // below.
  std::string operator/(const std::string& name) const { return path_ + "\\" + name; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    WIN32_FIND_DATAA found;
    // A missing or unreadable folder gives an empty list instead of an error.
    HANDLE find = ::FindFirstFileA((path_ + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return out;
    do {
      std::string name = found.cFileName;
      if (name != "." && name != "..") out.push_back(name);
    } while (::FindNextFileA(find, &found));
    ::FindClose(find);
    return out;
  }

 private:
  std::string path_;
};

TEST(WindowsSafeFile, WritesAndReplacesWholeFilesLeavingNoTemporaryOne) {
  Folder dir;
  const std::string path = dir / "state.json";
  for (bool atomic : {true, false}) {
    // Five bytes, 3 << 20 = 3,145,728 bytes, then empty. Each write replaces the previous one, so
    // the file grows and then shrinks to nothing in both modes.
    for (const std::string& data : {std::string("first"), std::string(3u << 20, 'x'), std::string()}) {
      platform::SafeWriteOptions opts;
      opts.atomic_replace = atomic;
      auto written = platform::write_file_safely(path, data, opts);
      ASSERT_TRUE(written.ok()) << written.error().message();
      auto read = platform::read_file(path);
      ASSERT_TRUE(read.ok()) << read.error().message();
      // Compared with == rather than EXPECT_EQ so a failure prints a byte count instead of three
      // megabytes of data.
      EXPECT_TRUE(*read == data) << read->size() << " bytes";
    }
  }
  // Only the target remains: neither mode leaves its temporary file behind.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"state.json"});
}

TEST(WindowsSafeFile, FailsOnAFolderOrMissingParentAndKeepsWhatIsThere) {
  Folder dir;
  ASSERT_TRUE(platform::write_file_safely(dir / "kept", "kept").ok());
  auto in_missing = platform::write_file_safely(dir / "missing\\x", "data");
  ASSERT_FALSE(in_missing.ok());
  // The message names the temporary file: the target path plus ".tmp-" and a suffix. Creating it
  // fails because its parent folder is missing.
  EXPECT_THAT(in_missing.error().message(), StartsWith("create " + dir / "missing\\x.tmp-"));
  ::CreateDirectoryA((dir / "sub").c_str(), nullptr);
  EXPECT_FALSE(platform::write_file_safely(dir / "sub", "data").ok()) << "a folder is never replaced";
  // Refused in the non-atomic mode as well; mode is given as 0600 alongside the flag.
  EXPECT_FALSE(platform::write_file_safely(dir / "sub", "data", {.mode = 0600, .atomic_replace = false}).ok());
  ::RemoveDirectoryA((dir / "sub").c_str());
  // A path ending in a separator is refused by its form.
  auto bad = platform::write_file_safely(dir / "", "data");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("not a file path"));
  // None of the failed writes touched the existing file or left a stray one.
  EXPECT_EQ(*platform::read_file(dir / "kept"), "kept");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"kept"});
}

TEST(WindowsSafeFile, ReadsOnlyOwnRegularFiles) {
  Folder dir;
  ASSERT_TRUE(platform::write_file_safely(dir / "own", "secret").ok());
  auto own = platform::read_file_owned_by_self(dir / "own");
  ASSERT_TRUE(own.ok()) << own.error().message();
  EXPECT_EQ(*own, "secret");
  // The owner recorded for a file this process wrote is the account running the test.
  EXPECT_EQ(*platform::file_owner(dir / "own"), platform::testing::own_account());
  auto missing = platform::read_file_owned_by_self(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), StartsWith("open " + dir / "missing" + ": "));
  auto read_missing = platform::read_file(dir / "missing");
  ASSERT_FALSE(read_missing.ok());
  // The plain reader and the owner-checked reader report a missing file with the same "open PATH:
  // " prefix.
  EXPECT_THAT(read_missing.error().message(), StartsWith("open " + dir / "missing" + ": "));
  ::CreateDirectoryA((dir / "sub").c_str(), nullptr);
  // The subfolder is removed before the assertions, so a failed ASSERT cannot leave it behind to
  // block the folder's removal.
  auto folder = platform::read_file_owned_by_self(dir / "sub");
  ::RemoveDirectoryA((dir / "sub").c_str());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "read " + dir / "sub" + ": not a regular file");
}

TEST(WindowsSafeFile, NotUnderWineNewFilesAreOwnerOnly) {
  SKIP_UNDER_WINE("Wine keeps no file security");
  Folder dir;
  ASSERT_TRUE(platform::write_file_safely(dir / "secret", "x").ok());
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoA((dir / "secret").c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  // Exactly three entries: this account, SYSTEM and Administrators.
  EXPECT_EQ(dacl->AceCount, 3) << "this account, SYSTEM and Administrators, nobody else";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  // A protected DACL takes no inherited entries from the parent folder.
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited from the folder";
  ::LocalFree(sd);
}

TEST(WindowsSafeFile, NotUnderWineALinkIsReplacedNeverFollowed) {
  SKIP_UNDER_WINE("Wine keeps no reparse points");
  Folder dir;
  ASSERT_TRUE(platform::write_file_safely(dir / "target", "target").ok());
  // The unprivileged flag lets an account without the symbolic-link privilege create the link
  // where the system allows it; otherwise the ASSERT ends the test.
  ASSERT_TRUE(::CreateSymbolicLinkA((dir / "link").c_str(), (dir / "target").c_str(),
                                    SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
  auto through_link = platform::read_file_owned_by_self(dir / "link");
  ASSERT_FALSE(through_link.ok());
  // An owner-checked read refuses the link rather than reading its target.
  EXPECT_EQ(through_link.error().message(), "read " + dir / "link" + ": is a link");
  ASSERT_TRUE(platform::write_file_safely(dir / "link", "new").ok());
  // Writing to the link's path replaced the link itself; the file it pointed to is unchanged.
  EXPECT_EQ(*platform::read_file(dir / "target"), "target");
  EXPECT_EQ(*platform::read_file_owned_by_self(dir / "link"), "new");
}

}  // namespace
