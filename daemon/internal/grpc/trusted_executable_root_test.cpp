// Which caller-proposed executables the service accepts. Needs root: the
// files are made with the administrator's and another account's ownership.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "trusted_executable.h"

namespace korvald::rpc {
namespace {

namespace fs = std::filesystem;

// Each test gets two fresh folders: one under the build root, whose parents belong to root, and
// one under the sticky /tmp. TearDown removes both.
class TrustedExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creating files owned by the administrator and by uid 65534 needs chown, which only root may
    // do, so any other user skips the test.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // The build folder's chain of parents belongs to root; where it passes
    // through a folder others may write to, that folder is sticky (/tmp).
    std::string tmpl = std::string(BUILD_ROOT) + "/tests/trusted-exec-XXXXXX";
    // mkdtemp writes the generated name into tmpl's buffer in place and returns null on failure,
    // so after this tmpl holds the real folder path.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Mode 0755 leaves the folder writable by its owner alone, so it is one of the folders the
    // check accepts.
    fs::permissions(dir_, fs::perms(0755));
    std::string tmpTmpl = "/tmp/trusted-exec-XXXXXX";
    ASSERT_NE(mkdtemp(tmpTmpl.data()), nullptr);
    tmp_ = tmpTmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // A path is empty when SetUp skipped or stopped before assigning it. The error_code overload
    // keeps a failed removal from throwing during TearDown.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    if (!tmp_.empty()) fs::remove_all(tmp_, ec);
  }

  // Writes a shell header, gives the file to owner with group 0, then sets its mode. EXPECT is
  // used because ASSERT macros only compile in functions returning void.
  fs::path file(const fs::path& path, unsigned mode, uid_t owner = 0) {
    std::ofstream(path) << "#!/bin/sh\n";
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  fs::path dir_;
  fs::path tmp_;
};

TEST_F(TrustedExecutable, AcceptsOnlyWhatTheAdministratorAloneCanChange) {
  fs::path good = file(dir_ / "sing-box", 0755);
  fs::path readOnly = file(dir_ / "read-only", 0500);
  fs::path others = file(dir_ / "others", 0755, 65534);
  fs::path groupWritable = file(dir_ / "group-writable", 0775);
  fs::path worldWritable = file(dir_ / "world-writable", 0757);
  fs::create_directory(dir_ / "open");
  fs::permissions(dir_ / "open", fs::perms(0777));
  // The file itself would pass. It must be rejected only because its folder is 0777.
  fs::path inOpenFolder = file(dir_ / "open" / "sing-box", 0755);
  fs::create_directory(dir_ / "sticky");
  // 01777 is writable by everyone but sticky, like /tmp. The cases expect root's file here to be
  // accepted, and the other account's file to be rejected for its own owner.
  fs::permissions(dir_ / "sticky", fs::perms(01777));
  fs::path inStickyFolder = file(dir_ / "sticky" / "sing-box", 0755);
  fs::path othersInStickyFolder = file(dir_ / "sticky" / "others", 0755, 65534);
  fs::create_directory(dir_ / "foreign");
  ASSERT_EQ(::chown((dir_ / "foreign").c_str(), 65534, 65534), 0);
  fs::path inForeignFolder = file(dir_ / "foreign" / "sing-box", 0755);
  fs::path inTmp = file(tmp_ / "sing-box", 0755);
  // tmp_ lies under the sticky /tmp and is opened to 0755 only after its file is made. The case
  // expects that file to be accepted.
  fs::permissions(tmp_, fs::perms(0755));
  fs::path linkToGood = tmp_ / "link";
  // The link lives in tmp_, so a success must return its resolved target good, not the link's own
  // path.
  fs::create_symlink(good, linkToGood);

  // Each case holds a name, an input path and the expected outcome: the returned path when the
  // file is accepted, otherwise the exact error message.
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
      {"missing", dir_ / "missing", "resolve " + (dir_ / "missing").string() + ": No such file or directory"},
      {"relative", "sing-box", "\"sing-box\" is not an absolute path"},
      {"empty", "", "\"\" is not an absolute path"},
  };
  // An unexpected success compares a path with an expected message, and an unexpected failure
  // compares a message with an expected path, so either mismatch fails the case.
  for (const auto& [name, path, expected] : cases) {
    platform::Result<std::string> got = trustedExecutable(path);
    if (got.ok()) {
      EXPECT_EQ(*got, expected) << name;
    } else {
      EXPECT_EQ(got.error().message(), expected) << name;
    }
  }
}

}  // namespace
}  // namespace korvald::rpc
