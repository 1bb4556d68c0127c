// Which tool runs a Connect and a Disconnect make: the clean-up before a
// Connect runs only when something of an earlier connection may be left,
// and a Disconnect waits for the engine's end, not for a fixed time.
#include <functional>
#include <thread>

#include "network/backup.h"
#include "tunnel/testing/manager_test_support.h"

namespace korvald::tunnel {
namespace {

using namespace testing;

class Cleanups : public ManagerTest {
 protected:
  // The stand-in PowerShell reports one adapter with static settings.
  void oneAdapter() { answer("powershell", "Get-NetAdapter", network::testing::testdata("adapters_single.json")); }

  // The tool runs made since `from` runs.
  std::vector<Call> callsSince(size_t from) const {
    auto all = calls();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  // How many of the clean-up's own runs (the leftover engines, the DNS
  // cache) `runs` hold: 3 for a whole clean-up.
  static size_t cleanupRuns(const std::vector<Call>& runs) {
    const Call marks[] = {{"taskkill", {"/F", "/IM", "singbox-core.exe"}},
                          {"taskkill", {"/F", "/IM", "openvpn.exe"}},
                          {"ipconfig", {"/flushdns"}}};
    size_t found = 0;
    for (const Call& mark : marks) found += std::find(runs.begin(), runs.end(), mark) != runs.end();
    return found;
  }
};

TEST_F(Cleanups, TheCleanupBeforeAConnectRunsOnlyWhenSomethingMayBeLeft) {
  struct Case {
    const char* name;
    std::function<void()> before;  // what happens before the Connect looked at
    bool cleanupRuns;
  };
  const Case cases[] = {
      {"the first Connect of the service", [] {}, true},
      {"after a clean Disconnect",
       [this] {
         ASSERT_TRUE(connect(rawConfig({})).ok());
         disconnect();
       },
       false},
      {"after two clean ends in a row",
       [this] {
         for (int i = 0; i < 2; ++i) {
           ASSERT_TRUE(connect(rawConfig({})).ok());
           disconnect();
         }
       },
       false},
      {"after the engine ended by itself",
       [this] {
         ASSERT_TRUE(connect(rawConfig({})).ok());
         disconnect();
         const size_t ended = log_.count("system state cleanup completed");
         ASSERT_TRUE(connect(rawConfig({{"exit_after_ms", 100}})).ok());
         ASSERT_TRUE(eventually([&] { return log_.count("system state cleanup completed") == ended + 1; }));
         ASSERT_EQ(manager_->State(), State::Disconnected);
         disconnect();
       },
       true},
      {"after a Disconnect whose restore failed",
       [this] {
         answer("powershell", "Set-NetIPInterface", "Access is denied.", 1);
         ASSERT_TRUE(connect(rawConfig({})).ok());
         disconnect();
         ASSERT_TRUE(network::BackupExists()) << "the failed restore keeps the backup";
       },
       true},
      {"after a Connect that failed",
       [this] {
         ASSERT_TRUE(connect(rawConfig({})).ok());
         disconnect();
         ServerConfig refused;
         refused.Protocol = "gopher";
         ASSERT_FALSE(connect(refused).ok());
         ASSERT_EQ(manager_->State(), State::Error);
       },
       true},
      {"at start-up after a connection was in progress",
       [this] {
         ASSERT_TRUE(network::BackupNetworkConfig(log_.log, {"198.51.100.4"}).ok());
         manager_->RecoverFromUncleanEnd();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    oneAdapter();
    c.before();
    const size_t from = calls().size();
    const size_t skipped = log_.count("nothing changed since the last clean end, skipping the cleanup");
    ASSERT_TRUE(connect(rawConfig({})).ok());
    const auto runs = callsSince(from);
    EXPECT_EQ(cleanupRuns(runs), c.cleanupRuns ? 3u : 0u) << ::testing::PrintToString(runs);
    EXPECT_EQ(log_.count("nothing changed since the last clean end, skipping the cleanup"),
              skipped + (c.cleanupRuns ? 0 : 1));
    if (!c.cleanupRuns) {
      // What is left are the reads of the backup of the settings right
      // before this connection.
      for (const Call& run : runs) {
        const bool read = run.tool == "powershell" || run == Call{"netsh", {"winhttp", "show", "proxy"}} ||
                          run == Call{"route", {"print", "-4"}} ||
                          (run.tool == "reg" && run.args.at(0) == "query");
        EXPECT_TRUE(read) << ::testing::PrintToString(run);
      }
    }
    EXPECT_TRUE(network::ConnectionInProgress()) << "the connection has its own backup";
    disconnect();
  }
}

TEST_F(Cleanups, ADisconnectWaitsForTheEngineToEndNotForAFixedTime) {
  Timings timings = shortTimings();
  // Only a bound: a fixed wait of this length would hold the clean-up back.
  timings.disconnectSettle = std::chrono::milliseconds(20000);
  auto manager = Manager::NewManager(log_.log, dns_, singbox(), std::make_shared<platform::reach::RecordingGuard>(), timings);
  ASSERT_TRUE(manager->Connect(platform::CancelScope::make(), rawConfig({})).ok());
  ASSERT_EQ(childProcesses().size(), 1u);
  const size_t from = calls().size();
  std::thread disconnecting([&] { manager->Disconnect(platform::CancelScope::make()); });
  EXPECT_TRUE(eventually([&] { return cleanupRuns(callsSince(from)) == 3u; }, 5s))
      << "the clean-up's tool runs follow the engine's end";
  EXPECT_TRUE(eventually([&] { return manager->State() == State::Disconnected; }, 5s));
  disconnecting.join();
  EXPECT_TRUE(childProcesses().empty());
  // The engine had ended before the clean-up began.
  std::vector<std::string> order;
  for (const auto& e : log_.snapshot()) {
    if (e.message == "sing-box process exited cleanly" || e.message == "performing full system state cleanup") {
      order.push_back(e.message);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"performing full system state cleanup", "sing-box process exited cleanly",
                                             "performing full system state cleanup"}))
      << "the clean-up of the first Connect, then the engine's end, then the Disconnect's";
}

}  // namespace
}  // namespace korvald::tunnel
