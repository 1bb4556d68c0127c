// reset_network against the fake service and the recording stand-ins: the
// forced disconnect, the programs in order, the proxy value in the shared
// registry store, and the log records.
#include "network_reset.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "named_logger.h"
#include "platform/registry.h"
#include "system_test_env.h"
#include "testdata/fake_service.h"

namespace quillon::commands::system {
namespace {

namespace reg = platform::registry;
using testing::SystemEnv;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kInternetSettings = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// These are the closing log lines of the two roads; each test checks that exactly one of them
// appears.
constexpr const char* kRestored =
    "[ResetNetwork] Windows: daemon successfully restored original network configuration";
constexpr const char* kFallback =
    "[ResetNetwork] Windows: force disconnected daemon (failed), ran fallback DNS/DHCP restore";

// The seven runs both roads start with, in order, as the environment records them.
std::vector<json> common_steps() {
  return {
      SystemEnv::run("taskkill", {"/F", "/IM", "openvpn.exe"}),
      SystemEnv::run("taskkill", {"/F", "/IM", "singbox-core-x86_64-pc-windows-msvc.exe"}),
      SystemEnv::run("taskkill", {"/F", "/IM", "singbox-core-aarch64-pc-windows-msvc.exe"}),
      SystemEnv::run("taskkill", {"/F", "/IM", "singbox-core.exe"}),
      SystemEnv::run("taskkill", {"/F", "/IM", "sing-box.exe"}),
      SystemEnv::run("reg", {"add", kInternetSettings, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"}),
      SystemEnv::run("netsh", {"interface", "set", "interface", "quillon0", "admin=disable"}),
  };
}

// Restored road: the common steps, then one DNS flush, eight runs in all.
std::vector<json> restored_road() {
  auto steps = common_steps();
  steps.push_back(SystemEnv::run("ipconfig", {"/flushdns"}));
  return steps;
}

// Fallback road: the common steps, the DNS reset script, then flush, release and renew, eleven
// runs in all.
std::vector<json> fallback_road() {
  auto steps = common_steps();
  steps.push_back(SystemEnv::run(
      "powershell", {"-NoProfile", "-Command",
                     "Get-NetAdapter | ForEach-Object { Set-DnsClientServerAddress -InterfaceIndex "
                     "$_.InterfaceIndex -ResetServerAddresses -ErrorAction SilentlyContinue }"}));
  for (const char* arg : {"/flushdns", "/release", "/renew"}) steps.push_back(SystemEnv::run("ipconfig", {arg}));
  return steps;
}

class NetworkResetTest : public ::testing::Test {
 protected:
  // Records go to a ring buffer of 64 holding only the message text, so logged can match fragments
  // of messages.
  void SetUp() override {
    auto logger = commands::named_logger("quillon_desktop::commands::system::sys_impl");
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sink_->set_pattern("%v");
    logger->sinks() = {sink_};
    // ProxyEnable starts at 1, so each test can see the reset write 0.
    ASSERT_TRUE(reg::set_value(kInternetSettings, "ProxyEnable", uint32_t{1}));
  }
  // The sinks are cleared after each test, so the buffer does not outlive the fixture.
  void TearDown() override { spdlog::get("quillon_desktop::commands::system::sys_impl")->sinks().clear(); }

  void expect_answer() {
    auto answer = reset_network(Json::object());
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, nlohmann::json("Network reset complete"));
  }
  std::vector<std::string> records() const { return sink_->last_formatted(); }
  // True when any buffered record contains `text`.
  bool logged(const std::string& text) const {
    for (const auto& r : records()) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }

  using Json = nlohmann::json;
  SystemEnv env_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST_F(NetworkResetTest, ServiceConfirmsTheForcedDisconnect) {
  quillon::testing::FakeKorvald service;
  // The service answers the disconnect with success, which selects the restored road.
  service.set_scenario({{"DisconnectTunnel", {{"reply", {{"success", true}}}}}});
  expect_answer();
  auto calls = service.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "DisconnectTunnel");
  // The only call is one DisconnectTunnel with force set.
  EXPECT_EQ(calls[0]["request"], json({{"force", true}}));
  EXPECT_EQ(env_.runs(), restored_road());
  EXPECT_TRUE(logged(kRestored));
  EXPECT_FALSE(logged(kFallback));
  // The stand-in reg wrote the store the program itself reads.
  EXPECT_EQ(*reg::get_value(kInternetSettings, "ProxyEnable"), std::optional<reg::Data>(uint32_t{0}));
  EXPECT_FALSE(fs::exists(env_.root() / "internet.log")) << "the value only; no settings-changed notice";
}

TEST_F(NetworkResetTest, EveryOtherOutcomeTakesTheFallbackRoad) {
  const struct {
    const char* name;
    json scenario;  // null: no service at all
  } cases[] = {
      {"success false", {{"DisconnectTunnel", {{"reply", {{"success", false}}}}}}},
      {"call fails", {{"DisconnectTunnel", {{"status", 13}, {"message", "boom"}}}}},
      {"no service", nullptr},
  };
  // Each case gets its own environment, ProxyEnable and sink, so runs and records from an earlier
  // case cannot satisfy the checks.
  for (const auto& c : cases) {
    SystemEnv env;  // a fresh log for each case
    ASSERT_TRUE(reg::set_value(kInternetSettings, "ProxyEnable", uint32_t{1}));
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sink_->set_pattern("%v");
    spdlog::get("quillon_desktop::commands::system::sys_impl")->sinks() = {sink_};
    // In the no-service case this stays empty, so nothing listens.
    std::optional<quillon::testing::FakeKorvald> service;
    if (c.scenario.is_null()) {
      // A closed port means no service answers the forced disconnect.
      env.set("KORVALD_PORT", std::to_string(quillon::testing::closed_port()));
    } else {
      service.emplace();
      service->set_scenario(c.scenario);
    }
    expect_answer();
    EXPECT_EQ(env.runs(), fallback_road()) << c.name;
    EXPECT_TRUE(logged(kFallback)) << c.name;
    EXPECT_FALSE(logged(kRestored)) << c.name;
    EXPECT_EQ(*reg::get_value(kInternetSettings, "ProxyEnable"), std::optional<reg::Data>(uint32_t{0})) << c.name;
  }
}

TEST_F(NetworkResetTest, FailingProgramsAreLoggedAndPassedOver) {
  // With no service, this run takes the fallback road.
  env_.set("KORVALD_PORT", std::to_string(quillon::testing::closed_port()));
  // powershell and netsh exit with 1, and netsh also prints a line; every step must still run.
  env_.rules(json::array({{{"tool", "powershell"}, {"exit", 1}},
                          {{"tool", "netsh"}, {"stdout", "netsh.txt"}, {"exit", 1}}}),
             {{"netsh.txt", "The filename, directory name, or volume label syntax is incorrect.\n"}});
  expect_answer();
  EXPECT_EQ(env_.runs(), fallback_road());
  // A failing program's exit code appears in its record, and later steps still run and log exit
  // code 0.
  EXPECT_TRUE(logged("[ResetNetwork] netsh interface set interface quillon0 admin=disable: exit code 1"));
  EXPECT_TRUE(logged("[ResetNetwork] ipconfig /renew: exit code 0"));

  // Without WINDOWS_TOOLS_DIR no program can start, so each step logs the start failure instead of
  // an exit code, and the reset still ends with the fallback record.
  env_.unset("WINDOWS_TOOLS_DIR");
  expect_answer();
  EXPECT_TRUE(logged("[ResetNetwork] taskkill /F /IM openvpn.exe: tool not available: taskkill"));
  EXPECT_TRUE(logged(kFallback));
}

}  // namespace
}  // namespace quillon::commands::system
