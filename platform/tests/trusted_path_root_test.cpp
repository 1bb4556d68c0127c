// Paths only the administrator can change: executables, private folders,
// trusted files and private log files. Needs root: the entries are made with
// the administrator's and another account's ownership.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/trusted_path.h"
#include "test_support.h"

namespace platform::trust {
namespace {

namespace fs = std::filesystem;

// The fixture runs only as effective uid 0. It makes one scratch folder under BUILD_ROOT and one
// directly in /tmp, and TearDown removes both.
class TrustedPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp early, but TearDown still runs, so TearDown checks each path for
    // emptiness before removing it.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // The build folder's chain of parents belongs to root; where it passes
    // through a folder others may write to, that folder is sticky (/tmp).
    std::string tmpl = std::string(BUILD_ROOT) + "/tests/trusted-path-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // mkdtemp makes the folder 0700; 0755 gives it a known mode in which only the owner, root, can
    // write.
    fs::permissions(dir_, fs::perms(0755));
    std::string tmpTmpl = "/tmp/trusted-path-XXXXXX";
    // The second folder sits straight under /tmp, a parent that everyone may write to but that is
    // sticky. It covers the case where such an ancestor is accepted.
    ASSERT_NE(mkdtemp(tmpTmpl.data()), nullptr);
    tmp_ = tmpTmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps remove_all from throwing in TearDown.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    if (!tmp_.empty()) fs::remove_all(tmp_, ec);
  }

  // Writes a small script and sets its owner to `owner` with group 0, then sets its mode. EXPECT
  // is used instead of ASSERT because gtest's ASSERT needs a void function. Any file already at
  // the path is truncated.
  fs::path file(const fs::path& path, unsigned mode, uid_t owner = 0) {
    std::ofstream(path) << "#!/bin/sh\n";
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  fs::path dir_;
  fs::path tmp_;
};

// Each case pairs a path with one expected string. On success it is the path trusted_executable
// returns, and on failure it is the error message.
TEST_F(TrustedPath, ExecutablesOnlyWhatTheAdministratorAloneCanChange) {
  fs::path good = file(dir_ / "sing-box", 0755);
  fs::path readOnly = file(dir_ / "read-only", 0500);
  fs::path others = file(dir_ / "others", 0755, 65534);
  fs::path groupWritable = file(dir_ / "group-writable", 0775);
  // 0757 sets only the others' write bit, and the file is still refused.
  fs::path worldWritable = file(dir_ / "world-writable", 0757);
  fs::create_directory(dir_ / "open");
  // A 0777 folder makes an otherwise good file untrusted, so every ancestor is checked and the
  // message names the folder.
  fs::permissions(dir_ / "open", fs::perms(0777));
  fs::path inOpenFolder = file(dir_ / "open" / "sing-box", 0755);
  fs::create_directory(dir_ / "sticky");
  // With 01777 others can add entries but not replace root's. Root's file in it is accepted, while
  // the other account's file is refused for its own owner.
  fs::permissions(dir_ / "sticky", fs::perms(01777));
  fs::path inStickyFolder = file(dir_ / "sticky" / "sing-box", 0755);
  fs::path othersInStickyFolder = file(dir_ / "sticky" / "others", 0755, 65534);
  fs::create_directory(dir_ / "foreign");
  // A folder owned by another account lets that account swap the entry, so root's file inside it
  // is refused, naming the folder.
  ASSERT_EQ(::chown((dir_ / "foreign").c_str(), 65534, 65534), 0);
  fs::path inForeignFolder = file(dir_ / "foreign" / "sing-box", 0755);
  fs::path inTmp = file(tmp_ / "sing-box", 0755);
  // tmp_ is widened from mkdtemp's 0700 to 0755 after the file exists. Its parent /tmp is the
  // sticky case above.
  fs::permissions(tmp_, fs::perms(0755));
  fs::path linkToGood = tmp_ / "link";
  // The link is accepted and the result is its target `good`. Links are resolved first, and the
  // resolved file is what is judged and returned.
  fs::create_symlink(good, linkToGood);

  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"root-owned file in root-owned folders", good, good},
      {"read-only file", readOnly, readOnly},
      {"link resolves to the trusted target", linkToGood, good},
      {"owned by another account", others, others.string() + " is not owned by the administrator"},
      {"group-writable", groupWritable, groupWritable.string() + " is writable by group or others"},
      {"world-writable", worldWritable, worldWritable.string() + " is writable by group or others"},
      {"folder writable by others", inOpenFolder, (dir_ / "open").string() + " is writable by group or others"},
      {"folder of another account", inForeignFolder,
       (dir_ / "foreign").string() + " is not owned by the administrator"},
      {"root's folder under the sticky temporary folder", inTmp, inTmp},
      {"root's file in a sticky folder", inStickyFolder, inStickyFolder},
      {"another account's file in a sticky folder", othersInStickyFolder,
       othersInStickyFolder.string() + " is not owned by the administrator"},
      {"a folder", dir_, dir_.string() + " is not a regular file"},
      {"missing", dir_ / "missing", "resolve " + (dir_ / "missing").string() + ": no such file or directory"},
      {"relative", "sing-box", "\"sing-box\" is not an absolute path"},
      {"empty", "", "\"\" is not an absolute path"},
  };
  // A Result holds either the value or the error, so one expected string serves both outcomes.
  for (const auto& [name, path, expected] : cases) {
    platform::Result<std::string> got = trusted_executable(path);
    if (got.ok()) {
      EXPECT_EQ(*got, expected) << name;
    } else {
      EXPECT_EQ(got.error().message(), expected) << name;
    }
  }
}

// lstat reports on the entry itself, not a link's target. The mask 07777 keeps the permission,
// set-id and sticky bits.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// private_folder creates missing parents: "a" and "b" come out 0755, and only the leaf is 0700.
TEST_F(TrustedPath, PrivateFolderIsMadeOwnerOnlyRepairedOrRefused) {
  fs::path fresh = dir_ / "a" / "b" / "korvald";
  auto made = private_folder(fresh.string());
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(*made, fresh.string());
  EXPECT_EQ(modeOf(fresh), 0700u);
  EXPECT_EQ(modeOf(dir_ / "a"), 0755u);

  fs::create_directory(dir_ / "open");
  fs::permissions(dir_ / "open", fs::perms(0777));
  // An existing root-owned 0777 folder is repaired to 0755, not 0700. Only the write bits of group
  // and others are taken away.
  auto repaired = private_folder((dir_ / "open").string());
  ASSERT_TRUE(repaired.ok()) << repaired.error().message();
  EXPECT_EQ(modeOf(dir_ / "open"), 0755u);

  fs::create_directory(dir_ / "foreign");
  ASSERT_EQ(::chown((dir_ / "foreign").c_str(), 65534, 65534), 0);
  // A root-created folder inside another account's folder is refused, and the message names the
  // parent.
  fs::create_directory(dir_ / "foreign" / "korvald");
  // A link to a good folder is refused as a link, not followed.
  fs::create_symlink(dir_ / "a", dir_ / "link");
  file(dir_ / "plain", 0600);
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {dir_ / "foreign", (dir_ / "foreign").string() + " is not owned by the administrator"},
      {dir_ / "foreign" / "korvald", (dir_ / "foreign").string() + " is not owned by the administrator"},
      {dir_ / "link", (dir_ / "link").string() + " is a link"},
      {dir_ / "plain", (dir_ / "plain").string() + " is not a folder"},
  };
  for (const auto& [path, message] : refused) {
    auto got = private_folder(path.string());
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_EQ(got.error().message(), message) << path;
  }
  // The refusals leave the other account's folder with the mode it was made with.
  EXPECT_EQ(modeOf(dir_ / "foreign"), 0755u) << "another account's folder is left as it is";
}

TEST_F(TrustedPath, ReadsOnlyTheAdministratorsFilesThatOthersCannotWrite) {
  fs::path good = file(dir_ / "config.yaml", 0644);
  // This overwrites the script text; the file keeps the owner and mode that file() set.
  std::ofstream(good) << "mtu: 1380\n";
  fs::path others = file(dir_ / "others.yaml", 0644, 65534);
  fs::path writable = file(dir_ / "writable.yaml", 0666);
  fs::create_directory(dir_ / "open");
  fs::permissions(dir_ / "open", fs::perms(0777));
  // The file itself is 0600, but its 0777 folder is reported instead.
  fs::path inOpen = file(dir_ / "open" / "config.yaml", 0600);
  // Unlike trusted_executable, read_trusted_file refuses a link outright.
  fs::create_symlink(good, dir_ / "link.yaml");

  auto read = read_trusted_file(good.string());
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, "mtu: 1380\n");
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {others, "read " + others.string() + ": " + others.string() + " is not owned by the administrator"},
      {writable, "read " + writable.string() + ": " + writable.string() + " is writable by group or others"},
      {inOpen, "read " + inOpen.string() + ": " + (dir_ / "open").string() + " is writable by group or others"},
      {dir_ / "link.yaml", "read " + (dir_ / "link.yaml").string() + ": " + (dir_ / "link.yaml").string() + " is a link"},
  };
  for (const auto& [path, message] : refused) {
    auto got = read_trusted_file(path.string());
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_EQ(got.error().message(), message) << path;
  }
}

// The third argument of open_private_append ends up as the file's group, checked as st_gid.
TEST_F(TrustedPath, PrivateLogFilesAreRepairedAndNeverWrittenThroughALink) {
  fs::path victim = file(dir_ / "victim", 0644);
  // plant puts whatever should already be at the log's path before the call.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}},
      {"readable by all", [&](const fs::path& p) { file(p, 0644); }},
      {"another account's", [&](const fs::path& p) { file(p, 0666, 65534); }},
      {"a link", [&](const fs::path& p) { fs::create_symlink(victim, p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
  };
  for (const Case& c : cases) {
    // The case's index in the vector names its file: daemon-0.log through daemon-4.log.
    fs::path log = dir_ / ("daemon-" + std::to_string(&c - cases.data()) + ".log");
    c.plant(log);
    auto fd = open_private_append(log.string(), 0640, 4);
    ASSERT_TRUE(fd.ok()) << c.name << ": " << fd.error().message();
    ASSERT_EQ(::write(fd->get(), "entry\n", 6), 6) << c.name;
    // The descriptor is closed before the checks, so they see the file as it is left.
    fd->reset();
    struct stat st {};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_uid, 0u) << c.name;
    EXPECT_EQ(st.st_gid, 4u) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
  }
  // A write through the link would have appended "entry\n" to the victim.
  EXPECT_EQ(platform::testing::read_text(victim.string()), "#!/bin/sh\n") << "the link's target was never written";
}

}  // namespace
}  // namespace platform::trust
