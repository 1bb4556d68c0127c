#include "platform/safe_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace {

using platform::testing::read_text;
using platform::testing::TempFolder;
using platform::testing::write_text;

unsigned mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

const struct WriteMode {
  const char* name;
  bool atomic;
} kModes[] = {{"atomic", true}, {"in place", false}};

TEST(SafeFile, CreatesOwnerOnlyFilesWhateverTheUmask) {
  for (const auto& m : kModes) {
    TempFolder dir;
    mode_t old = umask(0);
    auto ok = platform::write_file_safely(dir / "secret.json", "{\"key\":1}", {0600, m.atomic});
    umask(old);
    ASSERT_TRUE(ok) << m.name << ": " << ok.error().message();
    EXPECT_EQ(mode_of(dir / "secret.json"), 0600u) << m.name;
    EXPECT_EQ(read_text(dir / "secret.json"), "{\"key\":1}");
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"secret.json"}) << m.name << ": temporary file left";
  }
}

TEST(SafeFile, ReplacesAnExistingFileWithTheGivenMode) {
  for (const auto& m : kModes) {
    TempFolder dir;
    write_text(dir / "daemon.log", "old content that is longer");
    chmod((dir / "daemon.log").c_str(), 0666);
    mode_t old = umask(077);
    auto ok = platform::write_file_safely(dir / "daemon.log", "new", {0644, m.atomic});
    umask(old);
    ASSERT_TRUE(ok) << m.name << ": " << ok.error().message();
    EXPECT_EQ(read_text(dir / "daemon.log"), "new") << m.name;
    EXPECT_EQ(mode_of(dir / "daemon.log"), 0644u) << m.name;
    EXPECT_EQ(entries_of(dir.path()).size(), 1u) << m.name;
  }
}

TEST(SafeFile, ReplacesALinkAtTheTargetWithoutFollowingIt) {
  for (const auto& m : kModes) {
    TempFolder dir;
    write_text(dir / "elsewhere", "keep me");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "config.json");
    auto ok = platform::write_file_safely(dir / "config.json", "written", {0600, m.atomic});
    ASSERT_TRUE(ok) << m.name << ": " << ok.error().message();
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "config.json")) << m.name;
    EXPECT_EQ(read_text(dir / "config.json"), "written") << m.name;
    EXPECT_EQ(read_text(dir / "elsewhere"), "keep me") << m.name;
    EXPECT_EQ(mode_of(dir / "config.json"), 0600u) << m.name;
  }
}

TEST(SafeFile, FailsOnAFolderOrMissingParentAndKeepsWhatIsThere) {
  for (const auto& m : kModes) {
    TempFolder dir;
    std::filesystem::create_directory(dir / "taken");
    write_text(dir / "taken/inside", "x");
    auto onto_folder = platform::write_file_safely(dir / "taken", "data", {0600, m.atomic});
    EXPECT_FALSE(onto_folder) << m.name;
    EXPECT_EQ(read_text(dir / "taken/inside"), "x") << m.name;
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"taken"}) << m.name << ": temporary file left";

    auto no_parent = platform::write_file_safely(dir / "missing/file", "data", {0600, m.atomic});
    ASSERT_FALSE(no_parent) << m.name;
    EXPECT_THAT(no_parent.error().message(), ::testing::HasSubstr("no such file")) << m.name;
  }
}

TEST(SafeFile, ReadsOnlyOwnRegularFiles) {
  TempFolder dir;
  write_text(dir / "own", "content");
  std::filesystem::create_symlink(dir / "own", dir / "link");
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

  auto own = platform::read_file_owned_by_self(dir / "own");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(*own, "content");

  const struct {
    std::string name, error;
  } refused[] = {
      {"link", "read " + (dir / "link") + ": is a link"},
      {"folder", "read " + (dir / "folder") + ": not a regular file"},
      {"fifo", "read " + (dir / "fifo") + ": not a regular file"},
      {"missing", "open " + (dir / "missing") + ": no such file or directory"},
  };
  for (const auto& c : refused) {
    auto r = platform::read_file_owned_by_self(dir / c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(SafeFile, ReadFileReadsWholeFilesAndDoesNotHangOnAFifo) {
  TempFolder dir;
  const std::string big(200000, 'z');
  write_text(dir / "big", big);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(platform::read_file(dir / "big").value(), big);
  EXPECT_EQ(platform::read_file(dir / "fifo").value(), "");
  auto missing = platform::read_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "missing") + ": no such file or directory");
}

TEST(SafeFile, FileOwnerDoesNotFollowLinks) {
  TempFolder dir;
  write_text(dir / "own", "x");
  std::filesystem::create_symlink(dir / "own", dir / "link");
  EXPECT_EQ(platform::file_owner(dir / "own").value(), geteuid());
  EXPECT_EQ(platform::file_owner(dir / "link").value(), geteuid());
  EXPECT_FALSE(platform::file_owner(dir / "missing"));
}

}  // namespace
