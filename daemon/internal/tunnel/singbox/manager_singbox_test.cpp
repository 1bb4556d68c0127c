// The sing-box road with the stand-in engine: event orders of the edge
// cases, the clean-up, the traffic reader and the engine's log.
#include <regex>
#include <sstream>

#include "tunnel/testing/manager_test_support.h"

namespace korvald::tunnel::singbox {
namespace {

using namespace testing;
using Messages = std::vector<std::string>;

size_t countCalls(const std::vector<Call>& calls, const Call& wanted) {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), wanted));
}

const Call kKillSingbox{"taskkill", {"/F", "/IM", "singbox-core.exe"}};

TEST_F(ManagerTest, ConnectWhileConnectedDisconnectsFirstAndCleansUpOnce) {
  ASSERT_TRUE(connect(rawConfig({})).ok());
  events_.drain(50ms);
  size_t before = countCalls(calls(), kKillSingbox);
  ASSERT_TRUE(connect(rawConfig({})).ok());
  EXPECT_EQ(messages(events_.drain(100ms)),
            (Messages{"disconnecting", "disconnected", "initiating connection", "connected successfully"}));
  // The auto-disconnect's clean end leaves nothing for the Connect's own
  // clean-up to do.
  EXPECT_EQ(countCalls(calls(), kKillSingbox) - before, 1u);
  EXPECT_EQ(log_.count("nothing changed since the last clean end, skipping the cleanup"), 1u);
  EXPECT_EQ(log_.field("auto-disconnecting before new connection", "current_state"), "connected");
}

TEST_F(ManagerTest, ConnectAfterAFailureRunsNoAutoDisconnect) {
  ServerConfig bad;
  bad.Protocol = "trojan ";
  ASSERT_FALSE(connect(bad).ok());
  events_.drain(50ms);
  ASSERT_TRUE(connect(rawConfig({})).ok());
  EXPECT_EQ(messages(events_.drain(100ms)), (Messages{"initiating connection", "connected successfully"}));
}

TEST_F(ManagerTest, DisconnectWhenDisconnectedDoesNothing) {
  disconnect();
  EXPECT_TRUE(events_.drain(50ms).empty());
  EXPECT_TRUE(calls().empty());
}

TEST_F(ManagerTest, EmptyServerAddressAddsAndRemovesNoRoute) {
  ASSERT_TRUE(connect(rawConfig({})).ok());
  disconnect();
  EXPECT_TRUE(powershellBesideTheBackup().empty());
  // The routes are listed before the connection and after it: none was
  // added, so none is removed.
  EXPECT_EQ(callsOf("route"), (std::vector<Call>{{"route", {"print", "-4"}}, {"route", {"print", "-4"}}}));
}

TEST_F(ManagerTest, ServerAddressGetsAHostRouteThatTheCleanUpRemoves) {
  answer("powershell", "Get-NetRoute -DestinationPrefix 0.0.0.0/0", "192.168.1.1\r\n");
  ServerConfig cfg = rawConfig({});
  cfg.ServerAddress = "203.0.113.7";
  ASSERT_TRUE(connect(cfg).ok());
  EXPECT_EQ(countCalls(calls(), {"route", {"add", "203.0.113.7", "mask", "255.255.255.255", "192.168.1.1"}}), 1u);
  const Call removal{"route", {"delete", "203.0.113.7", "mask", "255.255.255.255", "192.168.1.1"}};
  EXPECT_EQ(countCalls(calls(), removal), 0u);
  disconnect();
  EXPECT_EQ(countCalls(calls(), removal), 1u);
}

TEST_F(ManagerTest, AHostRouteWhoseAddFailedIsNeverRemoved) {
  answer("powershell", "Get-NetRoute -DestinationPrefix 0.0.0.0/0", "192.168.1.1\r\n");
  answer("route", "^add ", "The route addition failed: The object already exists.\r\n", 1);
  ServerConfig cfg = rawConfig({});
  cfg.ServerAddress = "203.0.113.7";
  ASSERT_TRUE(connect(cfg).ok());
  disconnect();
  for (const Call& run : callsOf("route")) EXPECT_NE(run.args.at(0), "delete") << ::testing::PrintToString(run);
}

TEST_F(ManagerTest, CleanUpRunsEveryStepInOrder) {
  const std::string kSettingsKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  ASSERT_TRUE(connect(rawConfig({})).ok());
  ASSERT_TRUE(fs::exists(configFile()));
  network::testing::write_file(workFolder() / "korvald-singbox.json.keep", "");
  size_t from = calls().size();
  disconnect();
  std::vector<Call> all = calls();
  std::vector<Call> cleanup(all.begin() + static_cast<long>(from), all.end());
  EXPECT_EQ(cleanup, (std::vector<Call>{
                         kKillSingbox,
                         {"taskkill", {"/F", "/IM", "openvpn.exe"}},
                         // The user had no proxy values before the connection.
                         {"reg", {"delete", kSettingsKey, "/v", "ProxyEnable", "/f"}},
                         {"reg", {"delete", kSettingsKey, "/v", "ProxyServer", "/f"}},
                         {"reg", {"delete", kSettingsKey, "/v", "ProxyOverride", "/f"}},
                         {"netsh", {"winhttp", "reset", "proxy"}},
                         {"route", {"print", "-4"}},
                         {"ipconfig", {"/flushdns"}},
                     }));
  EXPECT_FALSE(fs::exists(configFile()));
  EXPECT_EQ(log_.count("performing full system state cleanup"), 2u);
  EXPECT_EQ(log_.count("system state cleanup completed"), 2u);
}

TEST_F(ManagerTest, WritesTheConfigWithTheControllerOwnerOnly) {
  ASSERT_TRUE(connect(rawConfig({})).ok());
  auto file = nlohmann::json::parse(readText(configFile()));
  std::string controller = file["experimental"]["clash_api"]["external_controller"];
  EXPECT_TRUE(std::regex_match(controller, std::regex(R"(127\.0\.0\.1:\d+)"))) << controller;
  EXPECT_EQ(fs::status(configFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The engine is handed only what the service could read completely; a
// text it cannot is refused and nothing is written or started.
TEST_F(ManagerTest, TextNotReadCompletelyIsRefusedAndNothingWritten) {
  for (std::string text : {std::string("not { json"), std::string(R"({"log":{"output":"/x"},"s":"\ud800"})"),
                           std::string("{\"log\":{}} trailing")}) {
    ServerConfig cfg;
    cfg.RawSingboxConfig = text;
    auto r = connect(cfg);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(r.error().message().starts_with("failed to generate config: ")) << r.error().message();
    EXPECT_EQ(manager_->State(), State::Error);
    EXPECT_FALSE(fs::exists(configFile())) << text;
  }
}

TEST_F(ManagerTest, TrafficSamplesAddUpAndSpeedsDropAtDisconnect) {
  // The stand-in sends every other line with "data:" and junk in between.
  ASSERT_TRUE(connect(rawConfig({{"up", 100}, {"down", 250}, {"interval_ms", 20}, {"junk_lines", true}})).ok());
  ASSERT_TRUE(eventually([&] { return manager_->GetStats().BytesSent >= 400; }));
  Stats live = manager_->GetStats();
  EXPECT_EQ(live.UploadSpeed, 100u);
  EXPECT_EQ(live.DownloadSpeed, 250u);
  EXPECT_EQ(live.BytesSent % 100, 0u);
  auto seen = events_.drain(50ms, 300ms);
  size_t samples = 0;
  for (const auto& ev : seen) {
    if (ev.Message != "updating stats") continue;
    ++samples;
    EXPECT_EQ(ev.State, State::Connected);
    EXPECT_EQ(ev.Stats.BytesReceived * 2, ev.Stats.BytesSent * 5);
  }
  EXPECT_GE(samples, 4u);
  // A sample is no state change: it writes no "state changed" entry.
  EXPECT_EQ(log_.count("state changed"), 2u);

  disconnect();
  std::vector<std::string> order;
  for (const auto& ev : events_.drain(100ms)) order.push_back(ev.Message);
  auto down = std::find(order.begin(), order.end(), "disconnecting");
  ASSERT_NE(down, order.end());
  // No sample is applied once the state has left connected.
  EXPECT_EQ(std::vector<std::string>(down, order.end()), (Messages{"disconnecting", "disconnected"}));
  Stats after = manager_->GetStats();
  EXPECT_EQ(after.UploadSpeed, 0u);
  EXPECT_EQ(after.DownloadSpeed, 0u);
  EXPECT_GE(after.BytesSent, live.BytesSent);
  EXPECT_EQ(after.BytesReceived * 2, after.BytesSent * 5);
  EXPECT_EQ(after.ConnectedAt, live.ConnectedAt);
  EXPECT_NE(after.ConnectedAt, std::chrono::system_clock::time_point{});
}

TEST_F(ManagerTest, EndedStreamKeepsTotalsWithSpeedsAtZero) {
  ASSERT_TRUE(connect(rawConfig({{"up", 7}, {"down", 9}, {"interval_ms", 10}, {"close_after_lines", 3}})).ok());
  ASSERT_TRUE(eventually([&] { return manager_->GetStats().BytesSent == 21 && manager_->GetStats().UploadSpeed == 0; }));
  EXPECT_EQ(manager_->GetStats().BytesReceived, 27u);
  EXPECT_EQ(manager_->State(), State::Connected);
  EXPECT_EQ(log_.count("sing-box traffic scanner error"), 0u);
}

TEST_F(ManagerTest, EngineEndingByItselfCleansUpLikeADisconnect) {
  dns_ = dns::NewManager(log_.log);
  manager_ = Manager::NewManager(log_.log, dns_, singbox(), std::make_shared<platform::reach::RecordingGuard>(), shortTimings());
  manager_->Subscribe(events_.queue);
  ServerConfig cfg = rawConfig({{"up", 5}, {"down", 5}, {"interval_ms", 10}, {"exit_after_ms", 400}});
  cfg.DNS = {"9.9.9.9"};
  ASSERT_TRUE(connect(cfg).ok());
  size_t from = calls().size();
  auto seen = events_.until("process exited unexpectedly");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().State, State::Disconnected);
  EXPECT_EQ(manager_->State(), State::Disconnected);
  EXPECT_TRUE(eventually([&] { return manager_->GetStats().UploadSpeed == 0; }));
  EXPECT_GT(manager_->GetStats().BytesSent, 0u) << "the totals stay";
  EXPECT_TRUE(eventually([&] { return log_.count("system state cleanup completed") == 2u; }));
  EXPECT_GT(calls().size(), from);
  EXPECT_FALSE(dns_->IsActive());
  EXPECT_FALSE(fs::exists(configFile())) << "the engine's configuration holds its secrets";
  EXPECT_EQ(log_.count("sing-box process exited cleanly"), 1u);
  // The user's Disconnect afterwards finds nothing left.
  events_.drain(50ms);
  const size_t ran = calls().size();
  disconnect();
  EXPECT_TRUE(events_.drain(50ms).empty());
  EXPECT_EQ(calls().size(), ran);
}

// Each line at the level it gives itself, whichever stream it came on.
bool engineOutputLogged(const SharedLog& log) {
  bool debug = false, warn = false;
  for (const auto& e : log.snapshot()) {
    debug |= e.level == logging::Level::Debug && e.message.find("INFO[") != std::string::npos;
    warn |= e.level == logging::Level::Warn && e.message.find("WARN[") != std::string::npos;
    if (e.message.find("WARN[") != std::string::npos && e.level == logging::Level::Error) return false;
  }
  return debug && warn;
}

TEST_F(ManagerTest, EngineOutputReachesTheLogAndSingboxLog) {
  ASSERT_TRUE(connect(rawConfig({})).ok());
  ASSERT_TRUE(eventually([&] { return engineOutputLogged(log_); }));
  disconnect();
  std::string file = readText(program_data_ / "korvald" / "singbox.log");
  auto hasRecord = [&](const char* level, const char* text) {
    std::regex record(std::string(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[)") + level + R"(\] )" + text);
    std::istringstream lines(file);
    for (std::string line; std::getline(lines, line);) {
      if (std::regex_search(line, record, std::regex_constants::match_continuous)) return true;
    }
    return false;
  };
  EXPECT_TRUE(hasRecord("info", R"(INFO\[)")) << file;
  EXPECT_TRUE(hasRecord("warn", R"(WARN\[)")) << file;
  EXPECT_EQ(fs::status(program_data_ / "korvald" / "singbox.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ManagerTest, UnwritableSingboxLogLosesOnlyTheFile) {
  network::testing::write_file(program_data_ / "korvald", "a file where the folder would be");
  ASSERT_TRUE(connect(rawConfig({})).ok());
  EXPECT_TRUE(eventually([&] { return engineOutputLogged(log_); }));
}

TEST_F(ManagerTest, GeneratedConfigIsGivenTheDnsAndAHostRoute) {
  ServerConfig cfg;
  cfg.Protocol = "trojan";
  cfg.ServerAddress = "203.0.113.9";
  cfg.ServerPort = 443;
  cfg.DNS = {"9.9.9.9"};
  ASSERT_TRUE(connect(cfg).ok());
  EXPECT_TRUE(dns_->IsActive());
  auto file = nlohmann::json::parse(readText(configFile()));
  EXPECT_EQ(file["outbounds"][0]["server"], "203.0.113.9");
  ASSERT_TRUE(manager_->GetServerConfig().has_value());
  EXPECT_EQ(*manager_->GetServerConfig(), cfg);
  EXPECT_EQ(log_.field("failed to query default gateway, skipping host route addition", "error"),
            "no default gateway found on Windows");
  disconnect();
  EXPECT_FALSE(dns_->IsActive());
  EXPECT_EQ(manager_->GetServerConfig()->ServerAddress, "203.0.113.9");
}

}  // namespace
}  // namespace korvald::tunnel::singbox
