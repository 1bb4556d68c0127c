// Subscribers, the serialised operations and the connection guard, and
// repeated connections that leave nothing behind.
#include <sys/stat.h>

#include <future>

#include "tunnel/testing/manager_test_support.h"

namespace korvald::tunnel {
namespace {

using namespace testing;
using Messages = std::vector<std::string>;

TEST_F(ManagerTest, FullQueueDropsOnlyItsOwnEvents) {
  auto stalled = std::make_shared<EventQueue>(10);
  auto removed = std::make_shared<EventQueue>(100);
  manager_->Subscribe(stalled);
  manager_->Subscribe(removed);
  manager_->Unsubscribe(removed);
  ASSERT_TRUE(connect(rawConfig({{"interval_ms", 10}})).ok());
  std::vector<StatusEvent> all;
  ASSERT_TRUE(eventually([&] {
    auto more = events_.drain(1ms, 50ms);
    all.insert(all.end(), more.begin(), more.end());
    return all.size() >= 25;
  }));
  std::vector<StatusEvent> kept;
  while (auto ev = stalled->Pop(0ms)) kept.push_back(*ev);
  ASSERT_EQ(kept.size(), 10u);
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].Message, all[i].Message) << i;
    EXPECT_EQ(kept[i].Timestamp, all[i].Timestamp) << i;
  }
  EXPECT_FALSE(removed->Pop(0ms).has_value());
}

// A tap-windows.exe that takes its time makes Connect slow.
class SlowConnect : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    fs::path installer = own_ / "openvpn" / "tap-windows.exe";
    network::testing::write_file(installer, "#!/bin/sh\nsleep 1\n");
    ::chmod(installer.c_str(), 0755);
  }
};

TEST_F(SlowConnect, DisconnectDuringConnectLeavesNoEngine) {
  auto connecting = std::async(std::launch::async, [&] { return connect(openvpnConfig({})); });
  ASSERT_TRUE(eventually([&] { return log_.count("Running tap-windows installer silently") == 1; }));
  auto disconnecting = std::async(std::launch::async, [&] { disconnect(); });
  ASSERT_TRUE(connecting.get().ok());
  disconnecting.get();
  EXPECT_EQ(manager_->State(), State::Disconnected);
  // The engine did start, and the Disconnect that waited for it ended it.
  EXPECT_EQ(log_.count("waiting for OpenVPN handshake"), 1u);
  EXPECT_EQ(log_.count("state changed during OpenVPN handshake wait, aborting"), 1u);
  EXPECT_TRUE(childProcesses().empty());
  // Nothing of that connection changes the state afterwards, the handshake
  // time-out included.
  auto later = events_.drain(shortTimings().openvpnHandshakeTimeout + 500ms);
  EXPECT_EQ(messages(later), (Messages{"initiating connection", "disconnecting", "disconnected"}));
  EXPECT_EQ(manager_->State(), State::Disconnected);
}

TEST_F(ManagerTest, TasksOfAnEarlierConnectionNeverTouchALaterOne) {
  // The first engine would end by itself a moment later; the second
  // connection must not hear of it.
  ASSERT_TRUE(connect(rawConfig({{"exit_after_ms", 300}, {"interval_ms", 10}})).ok());
  ASSERT_TRUE(eventually([&] { return manager_->GetStats().BytesSent > 0; }));
  ASSERT_TRUE(connect(rawConfig({{"up", 0}, {"down", 0}, {"interval_ms", 10}})).ok());
  events_.drain(50ms, 100ms);
  Stats fresh = manager_->GetStats();
  std::this_thread::sleep_for(600ms);
  for (const auto& ev : events_.drain(50ms, 100ms)) {
    EXPECT_EQ(ev.Message, "updating stats");
    EXPECT_EQ(ev.Stats.BytesSent, 0u);
  }
  EXPECT_EQ(manager_->State(), State::Connected);
  EXPECT_EQ(manager_->GetStats().ConnectedAt, fresh.ConnectedAt);
  EXPECT_EQ(log_.count("sing-box process exited cleanly") + log_.count("sing-box process exited"), 1u);
}

size_t openDescriptors() { return entriesIn("/proc/self/fd"); }
size_t threads() { return entriesIn("/proc/self/task"); }
long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

TEST_F(ManagerTest, RepeatedConnectionsLeaveNothingBehind) {
  logging::Logger quiet;
  quiet.set_level(logging::Level::Disabled);
  manager_ = Manager::NewManager(quiet, dns::NewManager(quiet), singbox(), std::make_shared<platform::reach::RecordingGuard>(), shortTimings());
  auto cycle = [&](int i) {
    ServerConfig cfg = i % 2 ? openvpnConfig({}) : rawConfig({{"interval_ms", 5}});
    ASSERT_TRUE(connect(cfg).ok());
    if (i % 2) {
      ASSERT_TRUE(eventually([&] { return manager_->State() == State::Connected; }));
    }
    disconnect();
    ASSERT_EQ(manager_->State(), State::Disconnected);
  };
  for (int i = 0; i < 4; ++i) cycle(i);
  const size_t fds = openDescriptors();
  const size_t tasks = threads();
  const long memory = residentKiB();
  for (int i = 0; i < 50; ++i) cycle(i);
  EXPECT_TRUE(eventually([] { return childProcesses().empty(); }, 2s));
  EXPECT_EQ(openDescriptors(), fds);
  EXPECT_EQ(threads(), tasks);
  EXPECT_LT(residentKiB() - memory, 4096) << "resident memory grew";
}

}  // namespace
}  // namespace korvald::tunnel
