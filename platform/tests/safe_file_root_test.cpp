#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/safe_file.h"
#include "test_support.h"

namespace {

constexpr uid_t kNobody = 65534;

TEST(SafeFileAsRoot, RefusesAFileOfAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  platform::testing::TempFolder dir;
  platform::testing::write_text(dir / "planted", "not yours");
  ASSERT_EQ(chown((dir / "planted").c_str(), kNobody, kNobody), 0);
  auto r = platform::read_file_owned_by_self(dir / "planted");
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error().message(), "read " + (dir / "planted") + ": owned by another account (uid 65534)");
}

TEST(SafeFileAsRoot, FileOwnerReportsTheLinkItself) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link away";
  platform::testing::TempFolder dir;
  platform::testing::write_text(dir / "own", "x");
  std::filesystem::create_symlink(dir / "own", dir / "link");
  ASSERT_EQ(lchown((dir / "link").c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(platform::file_owner(dir / "link").value(), kNobody);
  EXPECT_EQ(platform::file_owner(dir / "own").value(), 0u);
}

// A link planted by another account at the target is replaced, and the file
// it points to (here one of root's) stays as it was.
TEST(SafeFileAsRoot, ReplacesALinkPlantedByAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link away";
  platform::testing::TempFolder dir;
  platform::testing::write_text(dir / "victim", "precious");
  std::filesystem::create_symlink(dir / "victim", dir / "network_backup.json");
  ASSERT_EQ(lchown((dir / "network_backup.json").c_str(), kNobody, kNobody), 0);
  ASSERT_TRUE(platform::write_file_safely(dir / "network_backup.json", "{}"));
  EXPECT_EQ(platform::file_owner(dir / "network_backup.json").value(), 0u);
  EXPECT_EQ(platform::testing::read_text(dir / "victim"), "precious");
}

}  // namespace
