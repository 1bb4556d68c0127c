/*
 * Tests checkPrivileges, and only when run as root. The refusal case forks, and the child drops
 * its effective user to 65534 so the parent keeps root. The child reports through its exit status:
 * 0 for the expected refusal message, 1 when the check passed, 2 for another message, 3 when
 * seteuid failed.
 */
#include "privileges_windows.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace korvald::startup {
namespace {

TEST(CheckPrivileges, AdministratorPasses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_TRUE(checkPrivileges());
}

TEST(CheckPrivileges, OtherAccountsAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The check looks at the effective user: drop it in a child only.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::seteuid(65534) != 0) ::_exit(3);
    platform::Status checked = checkPrivileges();
    if (checked) ::_exit(1);
    ::_exit(checked.error().message() == "korvald must run as Administrator (elevated privileges required)" ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: passed, 2: other message, 3: seteuid failed";
}

}  // namespace
}  // namespace korvald::startup
