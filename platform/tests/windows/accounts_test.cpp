/*
 * Tests Windows account queries. Accounts and groups are named by security identifier strings, and
 * the administrator is LocalSystem. Group names or SID strings map to SIDs, and unknown groups or
 * accounts give fixed error messages. is_administrator is shown to follow the calling thread's
 * token: a restricted impersonation token with a deny-only Administrators entry reads as no
 * administrator. The session check needs the tests to run as LocalSystem outside Wine.
 */
#include "platform/accounts.h"

#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <thread>

#include "windows_test_support.h"

namespace {

namespace accounts = platform::accounts;

TEST(WindowsAccounts, AdministratorIsLocalSystem) { EXPECT_EQ(accounts::administrator_uid(), "S-1-5-18"); }

TEST(WindowsAccounts, GroupsAreTheirSecurityIdentifiers) {
  EXPECT_EQ(*accounts::group_id("Administrators"), "S-1-5-32-544");
  // A SID string given as the group is returned unchanged.
  EXPECT_EQ(*accounts::group_id("S-1-5-32-545"), "S-1-5-32-545");
  auto unknown = accounts::group_id("no-such-group-here");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown group: no-such-group-here");
}

TEST(WindowsAccounts, MembershipOfTheOwnAccount) {
  const std::string self = platform::testing::own_account();
  auto in_admins = accounts::user_in_group(self, "Administrators");
  ASSERT_TRUE(in_admins.ok()) << in_admins.error().message();
  // The administrator check asks the token, and the token says the same as
  // the account's groups.
  EXPECT_EQ(*in_admins, accounts::is_administrator());
  auto unknown_group = accounts::user_in_group(self, "no-such-group-here");
  ASSERT_FALSE(unknown_group.ok());
  EXPECT_EQ(unknown_group.error().message(), "unknown group: no-such-group-here");
  // A well-formed SID that belongs to no account gives "unknown account".
  auto unknown_account = accounts::user_in_group("S-1-5-21-1-2-3-4242", "Administrators");
  ASSERT_FALSE(unknown_account.ok());
  EXPECT_EQ(unknown_account.error().message(), "unknown account: S-1-5-21-1-2-3-4242");
}

// A token whose Administrators entry is deny-only (as an unelevated one's
// is) is not an administrator's, whatever the account.
TEST(WindowsAccounts, ARestrictedTokenIsNoAdministrator) {
  // The restricted token is built from this process's token, so the test needs an elevated run to
  // show any difference.
  ASSERT_TRUE(accounts::is_administrator()) << "the tests run elevated";
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_IMPERSONATE, &token));
  unsigned char admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
  SID_AND_ATTRIBUTES deny{admins, 0};
  HANDLE restricted = nullptr;
  // A single entry to disable, with attributes 0, makes Administrators deny-only in the new token.
  ASSERT_TRUE(::CreateRestrictedToken(token, 0, 1, &deny, 0, nullptr, 0, nullptr, &restricted));
  HANDLE impersonation = nullptr;
  // SetThreadToken takes an impersonation token, so the restricted primary token is duplicated at
  // SecurityImpersonation.
  ASSERT_TRUE(::DuplicateToken(restricted, SecurityImpersonation, &impersonation));
  bool under_restricted = true;
  std::thread([&] {
    ::SetThreadToken(nullptr, impersonation);
    under_restricted = accounts::is_administrator();
    ::RevertToSelf();
  }).join();
  EXPECT_FALSE(under_restricted);
  EXPECT_TRUE(accounts::is_administrator());
  ::CloseHandle(impersonation);
  ::CloseHandle(restricted);
  ::CloseHandle(token);
}

TEST(WindowsAccounts, NotUnderWineTheServiceRunsAsLocalSystemInSessionZero) {
  SKIP_UNDER_WINE("Wine runs every program, a service too, as the user in session 1");
  // Starting at 1 means a failing lookup leaves a value that fails the session-0 check.
  DWORD session = 1;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  // Only when the own account's SID is the administrator's does the process run as LocalSystem.
  if (platform::testing::own_account() != accounts::administrator_uid()) GTEST_SKIP() << "run as LocalSystem (a service) to check this";
  EXPECT_EQ(session, 0u);
  EXPECT_TRUE(accounts::is_administrator());
}

}  // namespace
