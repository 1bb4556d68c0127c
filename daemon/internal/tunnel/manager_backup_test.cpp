// The adapter backup around a connection, the order of a disconnect, the
// clean-up after an OpenVPN handshake time-out and the engine's environment,
// with the stand-in tools and engines.
#include <nlohmann/json.hpp>

#include "network/backup.h"
#include "tunnel/testing/manager_test_support.h"

namespace korvald::tunnel {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// Keeps the time each entry was made, which the memory sink drops.
class TimedSink : public logging::Sink {
 public:
  // The steady-clock time the sink received the entry, so entries from different threads can be
  // ordered.
  struct Timed {
    std::string message;
    Clock::time_point at;
  };
  // The test holds the same vector and mutex and reads the entries under that mutex.
  explicit TimedSink(std::shared_ptr<std::vector<Timed>> out, std::shared_ptr<std::mutex> mu)
      : out_(std::move(out)), mu_(std::move(mu)) {}
  // The level, the logger's own time and the fields are dropped.
  void write(logging::Level, std::chrono::system_clock::time_point, const std::string& message,
             const logging::Fields&) override {
    std::lock_guard lock(*mu_);
    out_->push_back({message, Clock::now()});
  }

 private:
  std::shared_ptr<std::vector<Timed>> out_;
  std::shared_ptr<std::mutex> mu_;
};

class Backups : public ManagerTest {
 protected:
  // The stand-in PowerShell reports one adapter with static settings.
  void oneAdapter() { answer("powershell", "Get-NetAdapter", network::testing::testdata("adapters_single.json")); }
  // Counts powershell runs with exactly three arguments whose third begins with the DHCP-disabling
  // command for interface 4; `rfind(..., 0) == 0` is a prefix test. Each restore of the adapter
  // makes one.
  size_t restoreCommands() const {
    size_t n = 0;
    for (const Call& c : callsOf("powershell")) {
      n += c.args.size() == 3 && c.args[2].rfind("Set-NetIPInterface -InterfaceIndex 4 -Dhcp Disabled", 0) == 0;
    }
    return n;
  }
  fs::path backupFile() const { return workFolder() / "network_backup.json"; }
};

TEST_F(Backups, ABackupTakenBeforeAConnectionIsKeptUntilItEndsCleanly) {
  oneAdapter();
  ASSERT_FALSE(fs::exists(backupFile()));
  ASSERT_TRUE(connect(rawConfig({})).ok());
  ASSERT_TRUE(fs::exists(backupFile())) << "the settings from before the connection are on disk while it runs";
  EXPECT_EQ(restoreCommands(), 0u);
  disconnect();
  EXPECT_EQ(restoreCommands(), 1u) << "the clean end puts the adapter back from the file";
  EXPECT_FALSE(fs::exists(backupFile()));
}

TEST_F(Backups, ABackupAnEarlierConnectionLeftIsPutBackBeforeTheNextOneTakesItsOwn) {
  oneAdapter();
  ASSERT_TRUE(network::BackupNetworkConfig(log_.log, {"198.51.100.4", "192.0.2.1"}).ok());
  ASSERT_TRUE(connect(rawConfig({})).ok());
  EXPECT_EQ(restoreCommands(), 1u);
  const auto all = calls();
  EXPECT_EQ(std::count(all.begin(), all.end(),
                       Call{"route", {"delete", "198.51.100.4", "mask", "255.255.255.255", "192.0.2.1"}}),
            1)
      << "the earlier connection's host route";
  auto kept = network::ReadBackup();
  ASSERT_TRUE(kept.ok() && kept.value() && kept.value()->connection);
  EXPECT_EQ(kept.value()->connection->server, "") << "the backup of this connection";
  disconnect();
  EXPECT_EQ(restoreCommands(), 2u);
  EXPECT_FALSE(fs::exists(backupFile()));
}

TEST_F(Backups, AnOrderlyStopWithoutAConnectionChangesNothing) {
  oneAdapter();
  manager_->FinishShutdown();
  EXPECT_TRUE(calls().empty());
}

TEST_F(Backups, AnOrderlyStopDisconnectsATunnelStillUp) {
  oneAdapter();
  ASSERT_TRUE(connect(rawConfig({})).ok());
  manager_->FinishShutdown();
  EXPECT_EQ(manager_->State(), State::Disconnected);
  EXPECT_TRUE(eventually([] { return childProcesses().empty(); }));
  EXPECT_EQ(restoreCommands(), 1u);
  EXPECT_FALSE(fs::exists(backupFile()));
}

// Two completions are awaited: the clean-up that the service's first Connect runs, and the one
// after the engine exits at 100 ms.
TEST_F(Backups, AnEngineThatEndsByItselfPutsTheSettingsBack) {
  oneAdapter();
  ASSERT_TRUE(connect(rawConfig({{"exit_after_ms", 100}})).ok());
  ASSERT_TRUE(eventually([&] { return log_.count("system state cleanup completed") == 2u; }));
  EXPECT_EQ(manager_->State(), State::Disconnected);
  EXPECT_EQ(restoreCommands(), 1u);
  EXPECT_FALSE(fs::exists(backupFile()));
  EXPECT_FALSE(fs::exists(configFile()));
  manager_->FinishShutdown();
  EXPECT_EQ(restoreCommands(), 1u) << "nothing is left for the stop";
}

// A separate manager logs to the timed sink, with a 400 ms settle bound. The entries are cleared
// after the Connect so that only the Disconnect's entries are compared, and `at` returns the time
// of the first entry that starts with the given text.
TEST_F(Backups, DisconnectStopsThenCleansUpOnceTheEngineHasEnded) {
  auto timed = std::make_shared<std::vector<TimedSink::Timed>>();
  auto mu = std::make_shared<std::mutex>();
  logging::Logger log;
  log.set_sink(std::make_unique<TimedSink>(timed, mu));
  log.set_level(logging::Level::Trace);
  Timings timings = shortTimings();
  timings.disconnectSettle = 400ms;
  auto manager = Manager::NewManager(log, dns_, singbox(), std::make_shared<platform::reach::RecordingGuard>(), timings);
  ASSERT_TRUE(manager->Connect(platform::CancelScope::make(), rawConfig({})).ok());
  ASSERT_EQ(childProcesses().size(), 1u);
  {
    std::lock_guard lock(*mu);
    timed->clear();
  }
  manager->Disconnect(platform::CancelScope::make());
  EXPECT_TRUE(childProcesses().empty());
  std::lock_guard lock(*mu);
  auto at = [&](const std::string& message) {
    for (const auto& t : *timed) {
      if (t.message.starts_with(message)) return t.at;
    }
    ADD_FAILURE() << "no entry " << message;
    return Clock::time_point{};
  };
  // "... exited cleanly" when it ran its own teardown.
  const auto exited = at("sing-box process exited");
  const auto cleanup = at("performing full system state cleanup");
  EXPECT_GT(cleanup, exited) << "the clean-up follows the engine's end";
}

TEST_F(ManagerTest, AHandshakeTimeOutCleansUpAtOnceAndAgainWhenTheEngineEnds) {
  ASSERT_TRUE(connect(openvpnConfig({{"never_connect", true}})).ok());
  ASSERT_TRUE(eventually([&] { return manager_->State() == State::Disconnected; }, 10s));
  std::vector<std::string> after;
  bool seen = false;
  for (const auto& e : log_.snapshot()) {
    if (e.message == "OpenVPN handshake timeout after 30s") seen = true;
    if (seen) after.push_back(e.message);
  }
  ASSERT_TRUE(seen);
  // One by the time-out itself, one by the watcher once the engine has ended.
  EXPECT_EQ(std::count(after.begin(), after.end(), "performing full system state cleanup"), 2);
}

TEST_F(ManagerTest, TheEngineGetsTheDeprecatedDnsRuleEntry) {
  fs::path record = root_ / "record.json";
  ASSERT_TRUE(connect(rawConfig({{"record_file", record.string()},
                                 {"record_env", {"ENABLE_DEPRECATED_OUTBOUND_DNS_RULE_ITEM"}}}))
                  .ok());
  ASSERT_TRUE(eventually([&] { return fs::exists(record) && fs::file_size(record) > 0; }));
  auto recorded = nlohmann::json::parse(readText(record));
  EXPECT_EQ(recorded["env"]["ENABLE_DEPRECATED_OUTBOUND_DNS_RULE_ITEM"], "true");
}

}  // namespace
}  // namespace korvald::tunnel
