// When a sing-box connection counts as up: the Connect answers once the
// engine's controller answers, an engine that ends first fails it with its
// own reason, and while connected the tunnel check through the controller
// decides between connected and reconnecting.
#include <signal.h>

#include <fstream>
#include <thread>

#include "network/backup.h"
#include "tunnel/engine_start.h"
#include "tunnel/testing/manager_test_support.h"

namespace korvald::tunnel::singbox {
namespace {

using namespace testing;

class EngineUp : public ManagerTest {
 protected:
  std::shared_ptr<Manager> managerWith(const Timings& timings) {
    auto manager = Manager::NewManager(log_.log, dns_, singbox(), reach_, timings);
    manager->Subscribe(events_.queue);
    return manager;
  }

  void setDelay(const std::string& text) { std::ofstream(delayFile()) << text; }
  std::string delayFile() const { return (root_ / "delay").string(); }
};

TEST_F(EngineUp, AnEngineThatEndsAtOnceFailsTheConnectWithItsOwnReason) {
  const auto before = calls().size();
  auto failed = connect(rawConfig({{"exit_status", 1}}));
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("failed to start sing-box: FATAL[0000] stand-in: exiting with status 1"),
            std::string::npos)
      << failed.error().message();
  EXPECT_EQ(manager_->State(), State::Error);
  auto events = messages(events_.drain());
  EXPECT_EQ(std::count(events.begin(), events.end(), "connected successfully"), 0) << ::testing::PrintToString(events);
  EXPECT_NE(std::find(events.begin(), events.end(), "FATAL[0000] stand-in: exiting with status 1"), events.end())
      << ::testing::PrintToString(events);
  EXPECT_FALSE(network::BackupExists()) << "the settings are as before the Connect";
  EXPECT_GT(calls().size(), before);
}

TEST_F(EngineUp, AControllerThatNeverAnswersFailsTheConnectWithinItsLimit) {
  Timings timings = shortTimings();
  timings.singboxReadyTimeout = 300ms;
  auto manager = managerWith(timings);
  auto failed = manager->Connect(platform::CancelScope::make(), rawConfig({{"no_controller", true}}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "failed to start sing-box: the engine's controller did not answer");
  EXPECT_FALSE(network::BackupExists());
}

// Another program answering on the engine's port, without the secret the
// service gave its engine, is not the engine being up.
TEST_F(EngineUp, AControllerThatRefusesTheSecretIsNotTheEngines) {
  Timings timings = shortTimings();
  timings.singboxReadyTimeout = 300ms;
  auto manager = managerWith(timings);
  auto failed = manager->Connect(platform::CancelScope::make(), rawConfig({{"foreign_controller", true}}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "failed to start sing-box: the engine's controller did not answer");
  EXPECT_EQ(manager->State(), State::Error);
  EXPECT_FALSE(network::BackupExists());
}

TEST_F(EngineUp, TheConnectAnswersOnceTheControllerAnswers) {
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(connect(rawConfig({{"start_delay_ms", 400}})).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_EQ(manager_->State(), State::Connected);
}

TEST_F(EngineUp, ThreeFailedChecksMakeTheTunnelReconnectingAndOneSuccessConnected) {
  Timings timings = shortTimings();
  timings.tunnelCheckUrl = "http://check.test/generate_204";
  timings.tunnelCheckInterval = 100ms;
  timings.tunnelCheckLimit = 200ms;
  auto manager = managerWith(timings);
  setDelay("42");
  ASSERT_TRUE(manager->Connect(platform::CancelScope::make(), rawConfig({{"delay_file", delayFile()}})).ok());
  ASSERT_TRUE(eventually([&] { return manager->GetStats().LatencyMs == 42; }));
  setDelay("none");
  ASSERT_TRUE(eventually([&] { return manager->State() == State::Reconnecting; }));
  EXPECT_EQ(log_.count("tunnel check failed"), 3u) << "reconnecting after the third failure in a row";
  EXPECT_EQ(manager->GetStats().LatencyMs, 0);
  setDelay("7");
  ASSERT_TRUE(eventually([&] { return manager->State() == State::Connected; }));
  EXPECT_TRUE(eventually([&] { return manager->GetStats().LatencyMs == 7; }));
  auto events = messages(events_.drain());
  EXPECT_TRUE(std::find(events.begin(), events.end(), "no traffic through the tunnel") != events.end());
  manager->Disconnect(platform::CancelScope::make());
}

// The engine stopped while a check asks it: that check waits past the next
// one's time. Two failures then come at once, but the third keeps its
// interval, so a stall alone does not make the tunnel reconnecting.
TEST_F(EngineUp, AStalledCheckDoesNotBringTheNextChecksBackToBack) {
  Timings timings = shortTimings();
  timings.tunnelCheckUrl = "http://check.test/generate_204";
  timings.tunnelCheckInterval = 1s;
  timings.tunnelCheckLimit = 20s;
  auto manager = managerWith(timings);
  setDelay("none");
  ASSERT_TRUE(manager->Connect(platform::CancelScope::make(), rawConfig({{"delay_file", delayFile()}})).ok());
  const std::vector<pid_t> engines = manager->EngineProcesses();
  ASSERT_EQ(engines.size(), 1u);
  ASSERT_EQ(::kill(engines.front(), SIGSTOP), 0);
  // The first check starts 1 s after the Connect and is held until the
  // engine goes on, past the times of the next two: the stall is what this
  // case is about, so it is a span.
  std::this_thread::sleep_for(4s);
  ASSERT_EQ(::kill(engines.front(), SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return log_.count("tunnel check failed") >= 2; }, 20s));
  EXPECT_EQ(log_.count("tunnel check failed"), 2u) << "the check after the delayed one ran at once";
  EXPECT_EQ(manager->State(), State::Connected);
  ASSERT_TRUE(eventually([&] { return manager->State() == State::Reconnecting; }, 20s));
  EXPECT_EQ(log_.count("tunnel check failed"), 3u);
  manager->Disconnect(platform::CancelScope::make());
}

TEST_F(EngineUp, EngineLinesAreLoggedAtTheirOwnLevel) {
  ASSERT_TRUE(connect(rawConfig({})).ok());
  disconnect();
  bool warned = false;
  for (const auto& e : log_.snapshot()) {
    if (e.message.find("stand-in engine: no tunnel") == std::string::npos) continue;
    EXPECT_EQ(e.level, logging::Level::Warn) << e.message;
    warned = true;
  }
  EXPECT_TRUE(warned);
}

TEST(EngineLineLevels, FollowTheLinesOwnWord) {
  const std::pair<const char*, const char*> table[] = {
      {"+0000 2026-01-01 00:00:00 INFO[0000] inbound/mixed[mixed-in]: tcp server started", "info"},
      {"\x1b[36mINFO\x1b[0m[0000] router: updated", "info"},
      {"DEBUG[0001] dns: exchanged", "info"},
      {"WARN[0000] outbound/direct: deprecated", "warn"},
      {"ERROR[0003] connection: open outbound connection: i/o timeout", "error"},
      {"FATAL[0000] start service: bind: address already in use", "error"},
      {"2026-01-01 00:00:00 OpenVPN 2.6.3 x86_64-pc-linux-gnu", "stream"},
  };
  for (const auto& [line, level] : table) EXPECT_EQ(engineLineLevel(line, "stream"), level) << line;
}

TEST(EngineLineReasons, TheLastErrorLineInTheEnginesWords) {
  EngineLines singbox;
  singbox.take("+0000 2026-01-01 00:00:00 INFO[0000] starting", "info");
  singbox.take("+0000 2026-01-01 00:00:00 FATAL[0000] start service: bind: address already in use", "error");
  EXPECT_EQ(singbox.lastError(), "FATAL[0000] start service: bind: address already in use");
  EngineLines openvpn;
  openvpn.take("2026-01-01 00:00:00 TCP/UDP: Socket bind failed on local address [AF_INET]0.0.0.0:1194", "info");
  openvpn.take("2026-01-01 00:00:00 Exiting due to fatal error", "info");
  EXPECT_EQ(openvpn.lastError(), "2026-01-01 00:00:00 TCP/UDP: Socket bind failed on local address [AF_INET]0.0.0.0:1194");
}

}  // namespace
}  // namespace korvald::tunnel::singbox
