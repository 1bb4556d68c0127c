// The service's folder: made owner-only, repaired, or refused and replaced
// by the fallback; log modes; which engine paths are allowed. Needs root:
// entries are made with another account's ownership.
#include "service_files/service_folder.h"

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace korvald::service_files {
namespace {

namespace fs = std::filesystem;

// The uid and gid given to the entries these tests make as another account; moved-aside folders
// are checked to keep it.
constexpr uid_t kNobody = 65534;

// The permission bits, including setuid, setgid and sticky (masked with 07777), plus the owner and
// group of one path, as read by stat() below.
struct Entry {
  unsigned mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Uses lstat, so a link is reported as itself and not as its target; a failed lstat fails the
// expectation and returns an all-zero Entry.
Entry stat(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_mode & 07777u, st.st_uid, st.st_gid};
}

// Each test gets a fresh folder under /tmp with ProgramData and Temp inside it, and the
// ProgramData and TMPDIR variables point there, so Preferred() and Fallback() resolve inside the
// test's folder; TearDown resets the log group, the working folder and the variables.
class ServiceFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Chown to another account and the mount namespace both need root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    char pattern[] = "/tmp/korvald-folder-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // mkdtemp makes the folder 0700; 0755 lets the child that drops to kNobody in the race test
    // reach Temp below it.
    fs::permissions(root_, fs::perms(0755));
    fs::create_directories(root_ / "ProgramData");
    fs::create_directories(root_ / "Temp");
    ::setenv("ProgramData", (root_ / "ProgramData").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "Temp").c_str(), 1);
    // Prepare() changes the working folder into the service folder; TearDown returns here before
    // removing root_.
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
  }
  void TearDown() override {
    // root_ is still empty when SetUp skipped before mkdtemp.
    if (root_.empty()) return;
    (void)SetLogReaders("");
    ASSERT_EQ(chdir(cwd_), 0);
    ::unsetenv("ProgramData");
    ::unsetenv("TMPDIR");
    ::unsetenv("PLATFORM_EXECUTABLE_PATH");
    // The error_code form, so a failed removal does not throw during teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path preferred() const { return root_ / "ProgramData" / "korvald"; }
  fs::path fallback() const { return root_ / "Temp" / "korvald"; }

  // Writes a stub script that is mode 0755 with group 0 and owner `owner`; with the default owner
  // 0, only its place decides whether AllowedEngine accepts it.
  fs::path program(const fs::path& path, uid_t owner = 0) {
    std::ofstream(path) << "#!/bin/sh\n";
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }

  fs::path root_;
  char cwd_[4096] = {};
};

TEST_F(ServiceFolder, IsMadeOwnerOnlyAndBecomesTheWorkingFolder) {
  auto prepared = Prepare();
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  EXPECT_EQ(prepared->path, preferred().string());
  EXPECT_FALSE(prepared->refused);
  EXPECT_EQ(stat(preferred()).mode, 0700u);
  EXPECT_EQ(fs::current_path(), preferred());
}

// A root-owned 0777 folder: Path() alone already takes away write for group and others (only the
// 022 bits are checked), and Prepare() then narrows it to exactly 0700.
TEST_F(ServiceFolder, AnOpenFolderOfTheAdministratorsIsRepaired) {
  fs::create_directories(preferred());
  fs::permissions(preferred(), fs::perms(0777));
  auto path = Path();
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, preferred().string());
  EXPECT_EQ(stat(preferred()).mode & 022u, 0u) << "others may no longer write there";
  ASSERT_TRUE(Prepare().ok());
  EXPECT_EQ(stat(preferred()).mode, 0700u);
}

TEST_F(ServiceFolder, AnotherAccountsFolderIsMovedAsideOrNotUsed) {
  struct Case {
    std::string name;
    std::vector<fs::path> owned;  // made first by the other account
    fs::path used;
    std::vector<fs::path> moved;
    std::string refused;  // why the preferred folder was not used
  };
  // The folder that is moved aside is the first one found that is not the administrator's; when
  // ProgramData itself is not, nothing inside it is moved, because the folder above it is not the
  // administrator's, and the fallback is used instead.
  const std::vector<Case> cases = {
      {"the service folder itself", {preferred()}, preferred(), {preferred()}, ""},
      {"both service folders", {preferred(), fallback()}, preferred(), {preferred()}, ""},
      {"ProgramData", {root_ / "ProgramData"}, fallback(), {}, (root_ / "ProgramData").string() +
                                                                    " is not owned by the administrator"},
      {"ProgramData and the fallback", {root_ / "ProgramData", fallback()}, fallback(), {fallback()},
       (root_ / "ProgramData").string() + " is not owned by the administrator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts over, with both trees rebuilt as root's and only the listed folders then
    // handed to kNobody.
    fs::remove_all(root_ / "ProgramData");
    fs::remove_all(root_ / "Temp");
    fs::create_directories(preferred());
    fs::create_directories(root_ / "Temp");
    for (const fs::path& owned : c.owned) {
      // create_directories does nothing for a folder that exists; the planted file and 0777 mode
      // make it a folder another account filled.
      fs::create_directories(owned);
      std::ofstream(owned / "config.yaml") << "planted\n";
      fs::permissions(owned, fs::perms(0777));
      ASSERT_EQ(::chown(owned.c_str(), kNobody, kNobody), 0);
    }
    auto prepared = Prepare();
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    EXPECT_EQ(prepared->path, c.used.string());
    // An unset refusal compares as "", so the two cases that use the preferred folder expect no
    // reason.
    EXPECT_EQ(prepared->refused ? prepared->refused->message() : "", c.refused);
    ASSERT_EQ(prepared->moved.size(), c.moved.size());
    for (size_t i = 0; i < c.moved.size(); ++i) {
      const MovedAside& moved = prepared->moved[i];
      EXPECT_EQ(moved.from, c.moved[i].string());
      // The aside name is the old path with ".untrusted-" and a unique suffix after it.
      EXPECT_TRUE(moved.to.starts_with(c.moved[i].string() + ".untrusted-")) << moved.to;
      EXPECT_EQ(stat(moved.to).uid, kNobody) << "the other account's folder is kept as it was";
      EXPECT_TRUE(fs::exists(fs::path(moved.to) / "config.yaml"));
    }
    Entry used = stat(c.used);
    EXPECT_EQ(used.uid, 0u);
    EXPECT_EQ(used.mode, 0700u);
    // The folder in use was made anew, so the planted config.yaml is absent from it.
    EXPECT_FALSE(fs::exists(c.used / "config.yaml")) << "nothing of the other account's is in the folder used";
    // File() and OpenLog() must follow the folder Prepare() chose, including the fallback.
    EXPECT_EQ(*File("network_backup.json"), (c.used / "network_backup.json").string());
    auto fd = OpenLog("daemon.log");
    ASSERT_TRUE(fd.ok());
    fd->reset();
    EXPECT_TRUE(fs::exists(c.used / "daemon.log"));
  }
}

// Another account in a sticky temporary folder: it makes the names an
// aside folder could get in advance, and makes the service's folder again
// as fast as it can while the service starts. The service starts every
// time, in a folder of its own.
TEST_F(ServiceFolder, NamesMadeInAdvanceAndAMkdirRaceNeverStopTheStart) {
  ::unsetenv("ProgramData");
  // A sticky, world-writable Temp, so kNobody can make entries in it the way it could in a shared
  // temporary folder.
  fs::permissions(root_ / "Temp", fs::perms(01777));
  const fs::path folder = fallback();
  // Twenty runs give the mkdir loop many different timings against Prepare().
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    fs::remove_all(folder);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t racer = ::fork();
    ASSERT_GE(racer, 0);
    if (racer == 0) {
      // The gid is dropped first, because after setuid the child could no longer change it; if the
      // child exits, the pipe closes and the read below returns 0, so the assert fails instead of
      // hanging.
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      // Every name of the form a clock-based aside name would take, for the
      // next seconds.
      const long now = static_cast<long>(::time(nullptr));
      // Only on the first attempt; these names stay in Temp for later attempts because only
      // `folder` is removed between runs.
      for (long t = now; attempt == 0 && t < now + 10; ++t) {
        const std::string stem = folder.string() + ".untrusted-" + std::to_string(t);
        ::mkdir(stem.c_str(), 0777);
        for (int n = 1; n < 100; ++n) ::mkdir((stem + "-" + std::to_string(n)).c_str(), 0777);
      }
      ::mkdir(folder.c_str(), 0777);
      [[maybe_unused]] ssize_t w = ::write(ready[1], "r", 1);
      // Keeps taking the name back whenever the service moves it aside, until it is killed.
      for (;;) ::mkdir(folder.c_str(), 0777);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // The racer is killed before any assert, so a failure never leaves it running.
    auto prepared = Prepare();
    ::kill(racer, SIGKILL);
    ::waitpid(racer, nullptr, 0);
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    EXPECT_EQ(prepared->path, folder.string());
    EXPECT_FALSE(prepared->moved.empty());
    Entry used = stat(folder);
    EXPECT_EQ(used.uid, 0u);
    EXPECT_EQ(used.mode, 0700u);
    for (const MovedAside& moved : prepared->moved) {
      // The service never took over what it moved aside.
      EXPECT_EQ(stat(moved.to).uid, kNobody) << moved.to;
    }
    // Prepare() entered the folder; step back out before the next attempt removes it.
    ASSERT_EQ(chdir(cwd_), 0);
  }
}

TEST_F(ServiceFolder, AFolderThatCannotBeMadeOwnerOnlyIsNotUsed) {
  // A read-only mount of the folder, in this test's own mount namespace.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  // Makes the mounts private, so the read-only bind mount below does not spread back to the host's
  // namespace.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  fs::create_directories(preferred());
  fs::permissions(preferred(), fs::perms(0755));
  // A bind mount of the folder onto itself and then a read-only remount: the folder can no longer
  // be changed while ProgramData stays writable, so the chown in Prepare() fails with EROFS.
  ASSERT_EQ(::mount(preferred().c_str(), preferred().c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, preferred().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  auto prepared = Prepare();
  ::umount(preferred().c_str());
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  EXPECT_EQ(prepared->path, fallback().string());
  ASSERT_TRUE(prepared->refused);
  EXPECT_EQ(prepared->refused->message(), "chown " + preferred().string() + ": read-only file system");
  // The folder is root's, so it is refused, not moved aside.
  EXPECT_TRUE(prepared->moved.empty());
  EXPECT_EQ(*File("daemon.log"), (fallback() / "daemon.log").string());
}

TEST_F(ServiceFolder, WithoutProgramDataTheFallbackHoldsEverything) {
  ::unsetenv("ProgramData");
  EXPECT_EQ(Preferred(), "");
  auto prepared = Prepare();
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  EXPECT_EQ(prepared->path, fallback().string());
  // A missing ProgramData is not recorded as a refusal.
  EXPECT_FALSE(prepared->refused);
  EXPECT_EQ(stat(fallback()).mode, 0700u);
  EXPECT_EQ(*File("singbox.log"), (fallback() / "singbox.log").string());
}

TEST_F(ServiceFolder, LogsAreForTheAdministratorAndTheAllowedGroupOnly) {
  ASSERT_TRUE(Prepare().ok());
  std::ofstream(preferred() / "daemon.log") << "old\n";
  // An existing log that others can read, which SetLogReaders must narrow.
  fs::permissions(preferred() / "daemon.log", fs::perms(0644));

  ASSERT_TRUE(SetLogReaders("").ok());
  EXPECT_EQ(stat(preferred() / "daemon.log").mode, 0600u) << "an existing 0644 log is repaired";
  EXPECT_EQ(stat(preferred()).mode, 0700u);

  struct group* g = getgrnam("adm");
  // The group test needs a group named adm on the host; without one, the rest of the test is
  // skipped.
  if (!g) GTEST_SKIP() << "no group adm here";
  ASSERT_TRUE(SetLogReaders("adm").ok());
  Entry folderEntry = stat(preferred());
  EXPECT_EQ(folderEntry.mode, 0710u);
  EXPECT_EQ(folderEntry.gid, g->gr_gid);
  Entry daemonLog = stat(preferred() / "daemon.log");
  EXPECT_EQ(daemonLog.mode, 0640u);
  EXPECT_EQ(daemonLog.gid, g->gr_gid);
  // A log made after the group was set gets 0640 as well.
  auto fd = OpenLog("singbox.log");
  ASSERT_TRUE(fd.ok());
  fd->reset();
  EXPECT_EQ(stat(preferred() / "singbox.log").mode, 0640u);

  auto unknown = SetLogReaders("no-such-group-here");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown group: no-such-group-here");
  // An unknown group counts as none: the modes go back to 0600 and 0700 even though an error is
  // returned.
  EXPECT_EQ(stat(preferred() / "daemon.log").mode, 0600u);
  EXPECT_EQ(stat(preferred()).mode, 0700u);
}

TEST_F(ServiceFolder, EnginesComeOnlyFromBesideTheServiceAndItsFolder) {
  fs::create_directories(root_ / "own");
  ::setenv("PLATFORM_EXECUTABLE_PATH", (root_ / "own" / "korvald.exe").c_str(), 1);
  ASSERT_TRUE(Prepare().ok());
  fs::path beside = program(root_ / "own" / "sing-box");
  fs::path inFolder = program(preferred() / "sing-box");
  fs::create_directories(preferred() / "engines");
  fs::path below = program(preferred() / "engines" / "sing-box");
  fs::path foreign = program(preferred() / "foreign", kNobody);
  fs::create_symlink("/bin/sh", preferred() / "sh-link");
  fs::path elsewhere = program(root_ / "sing-box");
  const std::string folders = " is not in the service's engine folders (" + (root_ / "own").string() + ", " +
                              preferred().string() + ")";
  // /bin/sh may itself be a link here; the refusal names the resolved path, so the expected text
  // uses it too.
  char shell[PATH_MAX];
  ASSERT_NE(realpath("/bin/sh", shell), nullptr);

  const std::vector<std::pair<fs::path, std::string>> cases = {
      {beside, beside.string()},
      {inFolder, inFolder.string()},
      {below, below.string()},
      {"/bin/sh", std::string(shell) + folders},
      {preferred() / "sh-link", std::string(shell) + folders},
      {elsewhere, elsewhere.string() + folders},
      {foreign, foreign.string() + " is not owned by the administrator"},
      {"sing-box", "\"sing-box\" is not an absolute path"},
  };
  for (const auto& [path, expected] : cases) {
    auto got = AllowedEngine(path.string());
    // Compares a single string, the resolved path on success or the error text otherwise; both a
    // link into the service folder and its target are judged by the target.
    EXPECT_EQ(got.ok() ? *got : got.error().message(), expected) << path;
  }
}

}  // namespace
}  // namespace korvald::service_files
