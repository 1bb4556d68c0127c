// SingBoxManager with HOME in a temporary folder, the Windows tools taken
// from the recording stand-ins, and the service not running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/registry.h"
#include "poison_lock.h"
#include "singbox.h"
#include "testdata/fake_service.h"

namespace quillon::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets its own folder under the temp directory, named with the process id and the test
// name, so concurrent runs can't collide. Environment variables send HOME, the tool runs, the
// internet refreshes, the registry and the program's own path into that folder.
class SingBoxManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("singbox-test-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run that had the same pid and test name.
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "app");
    fs::create_directories(root_ / "registry");
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("WINDOWS_TOOLS_DIR", STAND_IN_DIR, 1);
    setenv("STAND_IN_LOG", (root_ / "tools.log").c_str(), 1);
    setenv("INTERNET_SETTINGS_LOG", (root_ / "internet.log").c_str(), 1);
    setenv("WINDOWS_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
    setenv("PLATFORM_EXECUTABLE_PATH", (root_ / "app" / "quillon-desktop.exe").c_str(), 1);
    // The service port is the one closed_port gives, so service calls fail, as the file's opening
    // comment expects.
    setenv("KORVALD_PORT", std::to_string(testing::closed_port()).c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path quillon() const { return root_ / "home" / ".quillon"; }
  fs::path sentinel() const { return quillon() / "proxy_active"; }
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }

  // Parses each line as one JSON value. A log that was never written gives an empty list, because
  // the stream reads nothing.
  std::vector<json> lines_of(const fs::path& file) const {
    std::vector<json> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> tool_runs() const { return lines_of(root_ / "tools.log"); }
  // Keeps only each line's "option" field, so tests compare the refresh options in the order they
  // happened.
  std::vector<unsigned> internet_options() const {
    std::vector<unsigned> out;
    for (const auto& l : lines_of(root_ / "internet.log")) out.push_back(l["option"]);
    return out;
  }

  static json run(const std::string& tool, std::vector<std::string> argv) { return {{"tool", tool}, {"argv", argv}}; }
  // Must match reset_proxy's reg arguments word for word, because runs are compared as whole JSON
  // values.
  static json reg_reset() {
    return run("reg", {"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "/v",
                       "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"});
  }

  fs::path root_;
};

// create() runs the recovery before it chooses the binary. With nothing beside the program the
// choice falls back silently, so stderr holds only the recovery lines, with remove_sentinel's line
// between them.
TEST_F(SingBoxManagerTest, CrashRecoveryWhenTheSentinelIsFound) {
  touch(sentinel());
  ::testing::internal::CaptureStderr();
  auto manager = SingBoxManager::create();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[VPN-CORE] \u26A0\uFE0F  Proxy sentinel found \u2014 previous session crashed!\n"
            "[VPN-CORE] \U0001F527 Clearing orphaned system proxy...\n"
            "[VPN-CORE] Proxy sentinel removed\n"
            "[VPN-CORE] \u2705 Crash recovery complete \u2014 proxy cleared\n");
  EXPECT_FALSE(fs::exists(sentinel()));
  // The registry reset is the only tool run, since crash recovery kills no process and flushes no
  // DNS.
  EXPECT_EQ(tool_runs(), std::vector<json>{reg_reset()});
  EXPECT_EQ(internet_options(), (std::vector<unsigned>{39, 37}));
  // Both folders exist although no executable was found, because choose_binary creates the
  // fallback folder on every path.
  EXPECT_TRUE(fs::is_directory(quillon() / "singbox"));
  EXPECT_TRUE(fs::is_directory(quillon() / "bin"));
}

// Without a sentinel create() prints and runs nothing, because only a bundled choice writes to
// stderr.
TEST_F(SingBoxManagerTest, NoRecoveryWithoutTheSentinel) {
  ::testing::internal::CaptureStderr();
  auto manager = SingBoxManager::create();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(tool_runs().empty());
  EXPECT_TRUE(internet_options().empty());
}

TEST_F(SingBoxManagerTest, ExecutableChoice) {
  const std::string core_target = "singbox-core-x86_64-pc-windows-msvc.exe";
  const std::string box_target = "sing-box-x86_64-pc-windows-msvc.exe";
  struct Case {
    std::vector<std::string> beside;    // files beside the program
    std::vector<std::string> fallback;  // files in .quillon/bin
    std::string chosen;                 // "app/NAME" or "bin/NAME"
    bool installed;
  };
  // The order is bundled before fallback, and target-suffixed names before plain ones. In the
  // third case singbox-core.exe beside the program wins over the same name in bin. In the last
  // case nothing exists, so the path is bin/singbox-core.exe and is_installed is false.
  const std::vector<Case> cases{
      {{core_target, box_target, "singbox-core.exe", "sing-box.exe"}, {}, "app/" + core_target, true},
      {{box_target, "singbox-core.exe", "sing-box.exe"}, {}, "app/" + box_target, true},
      {{"singbox-core.exe", "sing-box.exe"}, {"singbox-core.exe"}, "app/singbox-core.exe", true},
      {{"sing-box.exe"}, {"singbox-core.exe"}, "app/sing-box.exe", true},
      {{}, {"singbox-core.exe", "sing-box.exe"}, "bin/singbox-core.exe", true},
      {{}, {"sing-box.exe"}, "bin/sing-box.exe", true},
      {{}, {}, "bin/singbox-core.exe", false},
  };
  for (const auto& c : cases) {
    // Each case rebuilds both folders from scratch so files from one case can't affect the next.
    fs::remove_all(root_ / "app");
    fs::remove_all(quillon());
    fs::create_directories(root_ / "app");
    for (const auto& f : c.beside) touch(root_ / "app" / f);
    for (const auto& f : c.fallback) touch(quillon() / "bin" / f);
    ::testing::internal::CaptureStderr();
    auto manager = SingBoxManager::create();
    std::string err = ::testing::internal::GetCapturedStderr();
    // "app/" and "bin/" are both four characters, so substr(4) gives the bare file name for either
    // folder.
    fs::path expected = c.chosen.rfind("app/", 0) == 0 ? root_ / "app" / c.chosen.substr(4)
                                                       : quillon() / "bin" / c.chosen.substr(4);
    EXPECT_EQ(manager.binary_path(), expected.string()) << c.chosen;
    EXPECT_EQ(manager.is_installed(), c.installed) << c.chosen;
    bool bundled = c.chosen.rfind("app/", 0) == 0;
    // A fallback choice goes only to the logger, so it leaves stderr empty.
    EXPECT_EQ(err, bundled ? "[VPN-CORE] Using bundled sing-box: " + expected.string() + "\n" : "") << c.chosen;
  }
}

TEST_F(SingBoxManagerTest, PathIsChosenOnce) {
  auto manager = SingBoxManager::create();
  std::string path = manager.binary_path();
  EXPECT_FALSE(manager.is_installed());
  touch(path);
  EXPECT_TRUE(manager.is_installed());
  touch(root_ / "app" / "sing-box.exe");
  fs::remove(path);
  EXPECT_FALSE(manager.is_installed());
  EXPECT_EQ(manager.binary_path(), path);
}

// The engine processes and the DNS cache are cleaned up at every disconnect;
// the system proxy only while the sentinel says this program switched it on.
TEST_F(SingBoxManagerTest, DisconnectCleansUpEvenWithoutTheService) {
  // With a bundled sing-box.exe the image name is sing-box.exe, so the first and third taskkill
  // runs name the same image.
  touch(root_ / "app" / "sing-box.exe");
  auto manager = SingBoxManager::create();
  // The sentinel is written after create(), so no crash recovery runs and the first disconnect is
  // what finds it.
  touch(sentinel());
  const std::vector<json> cleanup{run("taskkill", {"/F", "/IM", "sing-box.exe"}),
                                  run("taskkill", {"/F", "/IM", "singbox-core.exe"}),
                                  run("taskkill", {"/F", "/IM", "sing-box.exe"}), run("ipconfig", {"/flushdns"})};
  // Round 0 finds the sentinel and puts the registry reset before the taskkills. Round 1 runs
  // without it and shows the clean-up that every disconnect performs.
  for (int round = 0; round < 2; ++round) {
    // The logs are deleted each round so each comparison sees only that round's runs.
    fs::remove(root_ / "tools.log");
    fs::remove(root_ / "internet.log");
    ::testing::internal::CaptureStderr();
    auto status = manager.disconnect();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status.ok());
    // disconnect nulls connected_since and error_message. The other fields keep what the status
    // held, here its initial values, since nothing connected.
    EXPECT_EQ(json_text(to_json(*status)),
              R"({"state":"disconnected","server_ip":"","protocol":"vless_reality","connected_since":null,"error_message":null,"vpn_mode":"proxy"})");
    // The state is printed before disconnect changes it, and it reads disconnected in both rounds.
    std::string expected = "[VPN-CORE] disconnect() called, mode=proxy, state=disconnected\n"
                           "[VPN-CORE] Running full sanitize_system_network() to restore ground state...\n";
    std::vector<json> runs = cleanup;
    std::vector<unsigned> refreshed;
    if (round == 0) {
      // sanitize_system_network removes the sentinel before it reports the refresh, so the removal
      // line comes first.
      expected += "[VPN-CORE] Proxy sentinel removed\n[VPN-CORE] Refreshed Windows system proxy settings\n";
      runs.insert(runs.begin(), reg_reset());
      refreshed = {39, 37};
    }
    EXPECT_EQ(err, expected) << round;
    EXPECT_EQ(tool_runs(), runs) << round;
    EXPECT_EQ(internet_options(), refreshed) << round;
  }
  EXPECT_FALSE(fs::exists(sentinel()));
  ::testing::internal::CaptureStderr();
  // With the sentinel already gone, the exit clean-up returns at once and prints nothing.
  SingBoxManager::cleanup_proxy_on_exit();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A company proxy of the user's own stays exactly as it was through a
// disconnect and the exit clean-up, with the service running or not.
TEST_F(SingBoxManagerTest, TheUsersProxyOutlivesDisconnectAndExit) {
  const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  // Sets a proxy in the registry folder the test points at, then takes a snapshot of every value
  // to compare against after each round.
  ASSERT_TRUE(platform::registry::set_value(key, "ProxyEnable", uint32_t{1}).ok());
  ASSERT_TRUE(platform::registry::set_value(key, "ProxyServer", std::string("proxy.corp.example:8080")).ok());
  auto before = platform::registry::list_values(key);
  ASSERT_TRUE(before.ok());
  auto manager = SingBoxManager::create();
  testing::FakeKorvald service;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(manager.disconnect().ok());
    SingBoxManager::cleanup_proxy_on_exit();
    auto after = platform::registry::list_values(key);
    ASSERT_TRUE(after.ok());
    ASSERT_EQ(after->size(), before->size()) << round;
    // The count is checked first so this index loop stays in range for both lists.
    for (size_t i = 0; i < after->size(); ++i) {
      EXPECT_EQ((*after)[i].name, (*before)[i].name) << round;
      EXPECT_EQ((*after)[i].data, (*before)[i].data) << (*after)[i].name << " " << round;
    }
    // No refresh happened: without a sentinel, neither disconnect nor the exit clean-up touches
    // the proxy.
    EXPECT_TRUE(internet_options().empty()) << round;
    // Later rounds point at a closed port, so round 1 repeats the same checks with the service
    // unreachable.
    setenv("KORVALD_PORT", std::to_string(testing::closed_port()).c_str(), 1);
  }
}

// The exit clean-up kills no process and flushes nothing, so the registry reset is its only tool
// run.
TEST_F(SingBoxManagerTest, ExitCleanupWithTheSentinel) {
  touch(sentinel());
  ::testing::internal::CaptureStderr();
  SingBoxManager::cleanup_proxy_on_exit();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[VPN-CORE] cleanup_proxy_on_exit: sentinel found, clearing proxy\n"
            "[VPN-CORE] Proxy sentinel removed\n");
  EXPECT_EQ(tool_runs(), std::vector<json>{reg_reset()});
  EXPECT_EQ(internet_options(), (std::vector<unsigned>{39, 37}));
  EXPECT_FALSE(fs::exists(sentinel()));
}

TEST_F(SingBoxManagerTest, RemovalIsReportedOnlyWhenItHappened) {
  // A non-empty folder in the sentinel's place cannot be removed.
  touch(sentinel() / "inside");
  ::testing::internal::CaptureStderr();
  // The folder counts as an existing sentinel, fs::remove fails because the folder is not empty,
  // and the error text is printed in place of the success line.
  SingBoxManager::remove_sentinel();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Proxy sentinel removed"), std::string::npos) << err;
  EXPECT_NE(err.find("could not be removed"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(sentinel()));
}

// A guard unwound by an exception poisons the mutex for good, while a guard released normally
// leaves it usable.
TEST(PoisonMutexTest, AnExceptionInsideMarksTheLockForGood) {
  PoisonMutex mu;
  ASSERT_TRUE(mu.lock().ok());
  ASSERT_TRUE(mu.lock().ok()) << "a normal release leaves the lock usable";
  try {
    auto guard = mu.lock();
    throw std::runtime_error("failure inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mu.poisoned());
  // Two tries show that a failed lock does not clear the poisoned mark.
  for (int i = 0; i < 2; ++i) {
    auto again = mu.lock();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "poisoned lock: another task failed inside");
  }
}

}  // namespace
}  // namespace quillon::commands
