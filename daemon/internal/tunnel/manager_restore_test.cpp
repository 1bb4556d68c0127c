// The user's own settings around a connection, with the stand-in tools
// answering from the machine model: whatever ends the connection, the
// adapters, routes and proxy values are those from right before it.
#include <signal.h>

#include "network/backup.h"
#include "network/proxy.h"
#include "network/testing/samples.h"
#include "platform/registry.h"
#include "tunnel/testing/manager_test_support.h"

namespace korvald::tunnel {
namespace {

using namespace testing;
using nlohmann::json;
namespace reg = platform::registry;

class Restore : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    model(network::testing::home_machine());
    setProxyValue("ProxyEnable", uint32_t{1});
    setProxyValue("ProxyServer", std::string("proxy.corp.example:8080"));
    setProxyValue("ProxyOverride", std::string("<local>"));
  }

  static void setProxyValue(const std::string& name, const reg::Data& data) {
    ASSERT_TRUE(reg::set_value(network::kInternetSettingsKey, name, data).ok());
  }

  // The adapters, routes, WinHTTP proxy and Internet Settings values.
  json settings() const {
    json out = network::testing::settings_of(machine());
    for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride"}) {
      auto v = reg::get_value(network::kInternetSettingsKey, name);
      EXPECT_TRUE(v.ok());
      if (!v.ok() || !v.value()) {
        out["internet_settings"][name] = nullptr;
      } else if (auto* n = std::get_if<uint32_t>(&**v)) {
        out["internet_settings"][name] = *n;
      } else if (auto* t = std::get_if<std::string>(&**v)) {
        out["internet_settings"][name] = *t;
      }
    }
    return out;
  }

  // What a full tunnel does to the machine while it is up.
  void tunnelChangesTheMachine() {
    json m = machine();
    network::testing::tunnel_changes(m);
    set_machine(m);
    setProxyValue("ProxyServer", std::string("127.0.0.1:2080"));
  }

  bool hostRouteUp() const {
    const json m = machine();
    for (const auto& r : m["routes"]) {
      if (r["Destination"] == "198.51.100.4") return true;
    }
    return false;
  }

  void killEngine() {
    auto engines = manager_->EngineProcesses();
    ASSERT_EQ(engines.size(), 1u);
    ::kill(engines[0], SIGKILL);
  }

  fs::path backupFile() const { return workFolder() / "network_backup.json"; }
};

ServerConfig withServer(ServerConfig cfg) {
  cfg.ServerAddress = "198.51.100.4";
  return cfg;
}

struct EndCase {
  const char* name;
  ServerConfig (*cfg)();
  bool engineKilled;  // else Disconnect
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EveryEnd : public Restore, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EveryEnd, PutsBackTheSettingsFromRightBeforeTheConnection) {
  const EndCase& c = GetParam();
  // A change the user made after the service started is what comes back.
  json m = machine();
  m["adapters"][0]["NameServer"] = "192.168.178.1";
  set_machine(m);
  const json before = settings();

  ASSERT_TRUE(connect(withServer(c.cfg())).ok());
  EXPECT_TRUE(hostRouteUp());
  EXPECT_TRUE(network::ConnectionInProgress());
  tunnelChangesTheMachine();
  ASSERT_NE(settings(), before);

  if (c.engineKilled) {
    killEngine();
  } else {
    disconnect();
  }
  // (A killed OpenVPN ends in the error state with its own last line.)
  ASSERT_TRUE(eventually([&] {
    return manager_->State() == State::Disconnected || (c.engineKilled && manager_->State() == State::Error);
  }));
  // The user's Disconnect after the engine's end waits for its clean-up
  // and finds nothing left to do.
  disconnect();
  EXPECT_FALSE(fs::exists(backupFile()));
  EXPECT_EQ(settings(), before);
  EXPECT_FALSE(hostRouteUp());
  EXPECT_FALSE(fs::exists(configFile())) << "the engine's configuration holds its secrets";
  EXPECT_GE(machine()["dns_flushes"].get<int>(), 1);
}

INSTANTIATE_TEST_SUITE_P(OfAConnection, EveryEnd,
                         ::testing::Values(EndCase{"SingboxDisconnect", [] { return rawConfig({}); }, false},
                                           EndCase{"SingboxEngineKilled", [] { return rawConfig({}); }, true},
                                           EndCase{"OpenvpnDisconnect", [] { return openvpnConfig({}); }, false},
                                           EndCase{"OpenvpnEngineKilled", [] { return openvpnConfig({}); }, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Restore, AConnectionWhoseBackupCannotBeTakenFailsWithNothingChanged) {
  answer("powershell", "Get-NetAdapter", "Access is denied.", 1);
  const json before = settings();
  auto connected = connect(withServer(rawConfig({})));
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().message(),
            "failed to back up original network configurations: failed to query Windows network adapters: "
            "powershell execution failed: exit status 1, output: Access is denied.");
  EXPECT_EQ(manager_->State(), State::Error);
  EXPECT_TRUE(childProcesses().empty()) << "no engine was started";
  for (const Call& c : callsOf("route")) EXPECT_NE(c.args[0], "add");
  EXPECT_EQ(settings(), before);
  EXPECT_FALSE(fs::exists(backupFile()));
  disconnect();
  EXPECT_EQ(settings(), before) << "the end of a connection that never began changes nothing either";
}

TEST_F(Restore, ACallThatGaveUpBeforeItsTurnDoesNothing) {
  // The clean-up before the connection is slow: a Disconnect waits for it.
  network::testing::write_file(root_ / "answers" / "rules.json",
                               R"([{"tool": "taskkill", "sleep_ms": 400}])");
  std::thread connecting([&] { EXPECT_TRUE(connect(rawConfig({})).ok()); });
  ASSERT_TRUE(eventually([&] { return !callsOf("taskkill").empty(); }));
  auto caller = platform::CancelScope::make();
  std::thread giveUp([&] {
    std::this_thread::sleep_for(100ms);
    caller->cancel();
  });
  manager_->Disconnect(caller);
  giveUp.join();
  connecting.join();
  EXPECT_EQ(manager_->State(), State::Connected) << "the abandoned Disconnect never ran";
  EXPECT_EQ(log_.count("VPN tunnel disconnected"), 0u);
}

}  // namespace
}  // namespace korvald::tunnel
