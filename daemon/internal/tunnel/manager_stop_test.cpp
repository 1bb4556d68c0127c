// Every end asks the engine to stop, so that its own teardown runs, and
// kills it only when it has not ended in time.
#include "tunnel/testing/manager_test_support.h"

namespace korvald::tunnel {
namespace {

using namespace testing;

class EngineStop : public ManagerTest {
 protected:
  // Log entries (the engine's own lines among them) holding `text`.
  size_t linesWith(const std::string& text) const {
    size_t n = 0;
    for (const auto& e : log_.snapshot()) n += e.message.find(text) != std::string::npos;
    return n;
  }

  void useGrace(std::chrono::milliseconds grace) {
    Timings t = shortTimings();
    t.engineStopGrace = grace;
    manager_ = Manager::NewManager(log_.log, dns_, singbox(), reach_, t);
    manager_->Subscribe(events_.queue);
  }
};

TEST_F(EngineStop, EachRoadAsksItsEngineAndKillsOnlyOneThatStaysPastTheGrace) {
  struct Case {
    const char* name;
    std::function<ServerConfig()> config;
    // The engine's own line that its teardown ran.
    const char* teardown;
    bool killed;
  } cases[] = {
      {"sing-box: a signal to stop", [] { return rawConfig({}); }, "received SIGTERM, sing-box closed", false},
      {"openvpn: signal SIGTERM on the management interface",
       [] { return openvpnConfig(nlohmann::json{{"assigned_ip", "10.8.0.6"}}); }, "MANAGEMENT: signal SIGTERM asked for", false},
      {"sing-box that ignores it", [] { return rawConfig(nlohmann::json{{"ignore_stop", true}}); }, "received SIGTERM, ignoring it",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useGrace(400ms);
    events_.drain(50ms);
    ServerConfig cfg = c.config();
    // Its signal handlers are in place once it serves (the sing-box
    // stand-in's controller listens from inside its event loop).
    const char* running = cfg.Protocol == "openvpn" ? "MANAGEMENT: Connected" : "clash api listening on";
    const size_t ran = linesWith(running), toreDown = linesWith(c.teardown);
    ASSERT_TRUE(connect(cfg).ok());
    ASSERT_TRUE(eventually([&] { return manager_->State() == State::Connected; }, 5s));
    ASSERT_TRUE(eventually([&] { return linesWith(running) > ran; }, 5s));
    const auto pids = manager_->EngineProcesses();
    ASSERT_EQ(pids.size(), 1u);
    const size_t warnings = log_.count("the engine has not stopped when asked, killing it");
    const auto began = std::chrono::steady_clock::now();
    disconnect();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(manager_->State(), State::Disconnected);
    EXPECT_TRUE(eventually([&] { return linesWith(c.teardown) > toreDown; }, 3s));
    EXPECT_EQ(log_.count("the engine has not stopped when asked, killing it") - warnings, c.killed ? 1u : 0u);
    // Killed only once the grace is over; one that stops is not waited for.
    if (c.killed) {
      EXPECT_GE(took, 400ms);
    } else {
      EXPECT_LT(took, 3s);
    }
    EXPECT_NE(::kill(pids[0], 0), 0) << "the engine is still running";
    // The leftover engines' clean-up still follows the stop.
    EXPECT_FALSE(callsOf("taskkill").empty());
  }
}

// A connection that fails is an end too.
TEST_F(EngineStop, AnOpenVPNHandshakeThatTimesOutAsksTheEngineToStop) {
  ASSERT_TRUE(connect(openvpnConfig(nlohmann::json{{"never_connect", true}})).ok());
  ASSERT_TRUE(eventually([&] { return log_.count("OpenVPN handshake timeout after 30s") == 1; }, 10s));
  EXPECT_TRUE(eventually([&] { return linesWith("SIGTERM received, process exiting") == 1; }, 5s));
  EXPECT_EQ(log_.count("the engine has not stopped when asked, killing it"), 0u);
  EXPECT_TRUE(eventually([&] { return manager_->State() == State::Disconnected; }, 5s));
}

}  // namespace
}  // namespace korvald::tunnel
