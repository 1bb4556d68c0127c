/*
 * Tests the account queries against this machine's user and group databases: the administrator is
 * uid 0, both primary and supplementary membership count, and unknown names come back as errors.
 * The tests that need a particular account or group skip when the machine has none.
 */
#include "platform/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace accounts = platform::accounts;

TEST(Accounts, AdministratorIsEffectiveUidZero) {
  EXPECT_EQ(accounts::administrator_uid(), 0u);
  EXPECT_EQ(accounts::is_administrator(), geteuid() == 0);
}

TEST(Accounts, PrimaryGroupCounts) {
  passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account nobody";
  group* primary = getgrgid(nobody->pw_gid);
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(accounts::user_in_group(nobody->pw_uid, primary->gr_name).value(), true);
  EXPECT_EQ(accounts::user_in_group(nobody->pw_uid, "root").value(), false);
  EXPECT_EQ(accounts::user_in_group(0, "root").value(), true);
}

TEST(Accounts, SupplementaryGroupCounts) {
  // Any group of this machine that lists a member who has another primary
  // group.
  setgrent();
  std::optional<std::pair<uid_t, std::string>> found;
  while (group* g = getgrent()) {
    for (char** m = g->gr_mem; m && *m && !found; ++m) {
      passwd* pw = getpwnam(*m);
      // Only a member whose primary group is a different one shows that the group's member list is
      // read, not just pw_gid.
      if (pw && pw->pw_gid != g->gr_gid) found = {pw->pw_uid, g->gr_name};
    }
    if (found) break;
  }
  endgrent();
  if (!found) GTEST_SKIP() << "no group with supplementary members here";
  EXPECT_EQ(accounts::user_in_group(found->first, found->second).value(), true) << found->second;
}

TEST(Accounts, UnknownGroupOrAccountIsAnError) {
  auto group = accounts::user_in_group(0, "no-such-group-quillon");
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().message(), "unknown group: no-such-group-quillon");
  // The test expects no account to have uid 4000000000, so the lookup fails instead of answering
  // false.
  EXPECT_FALSE(accounts::user_in_group(4000000000u, "root"));
}

}  // namespace
