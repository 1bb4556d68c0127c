// Needs root: the profiles folder of an account that has no home folder,
// seen from a child that runs under an account without a password entry.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "openvpn.h"

namespace quillon::commands {
namespace {

namespace fs = std::filesystem;

TEST(ProfilesFolderRootTest, WithoutAHomeFolderTheTemporaryFolderHoldsThem) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  uid_t homeless = 54321;
  while (::getpwuid(homeless) != nullptr) ++homeless;
  fs::path temp = fs::temp_directory_path() / ("no-home-" + std::to_string(getpid()));
  fs::create_directories(temp);
  fs::permissions(temp, fs::perms::all);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    unsetenv("HOME");
    setenv("TMPDIR", temp.c_str(), 1);
    if (setgid(homeless) != 0 || setuid(homeless) != 0) _exit(10);
    const std::string dir = default_profiles_dir();
    if (dir != (temp / "quillon" / "profiles").string()) _exit(11);
    OvpnManager manager(dir);
    auto saved = manager.save_profile("a.ovpn", "remote a 1\n");
    _exit(saved.ok() && fs::exists(temp / "quillon" / "profiles" / "a.ovpn") ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop to the account, 11: another folder, 12: not usable";
  fs::remove_all(temp);
}

}  // namespace
}  // namespace quillon::commands
