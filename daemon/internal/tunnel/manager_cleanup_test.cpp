// Which tool runs a Connect and a Disconnect make: the clean-up before a
// Connect runs only when something of an earlier connection may be left,
// and a Disconnect waits for the engine's end, not for a fixed time.
#include <cctype>
#include <functional>
#include <thread>

#include "network/backup.h"
#include "tunnel/testing/manager_test_support.h"

namespace korvald::tunnel {
namespace {

using namespace testing;

class Cleanups;

// What happened before the Connect looked at, and whether its clean-up runs.
struct CleanupCase {
  const char* name;
  std::function<void(Cleanups&)> before;
  bool cleanupRuns;
};

void PrintTo(const CleanupCase& c, std::ostream* os) { *os << c.name; }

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

 public:
  static std::vector<CleanupCase> cases();
};

std::vector<CleanupCase> Cleanups::cases() {
  return {
    {"the first Connect of the service", [](Cleanups&) {}, true},
    {"after a clean Disconnect",
     [](Cleanups& t) {
       ASSERT_TRUE(t.connect(rawConfig({})).ok());
       t.disconnect();
     },
     false},
    {"after two clean ends in a row",
     [](Cleanups& t) {
       for (int i = 0; i < 2; ++i) {
         ASSERT_TRUE(t.connect(rawConfig({})).ok());
         t.disconnect();
       }
     },
     false},
    {"after the engine ended by itself",
     [](Cleanups& t) {
       ASSERT_TRUE(t.connect(rawConfig({})).ok());
       t.disconnect();
       const size_t ended = t.log_.count("system state cleanup completed");
       ASSERT_TRUE(t.connect(rawConfig({{"exit_after_ms", 100}})).ok());
       ASSERT_TRUE(eventually([&] { return t.log_.count("system state cleanup completed") == ended + 1; }));
       ASSERT_EQ(t.manager_->State(), State::Disconnected);
       t.disconnect();
     },
     true},
    {"after a Disconnect whose restore failed",
     [](Cleanups& t) {
       t.answer("powershell", "Set-NetIPInterface", "Access is denied.", 1);
       ASSERT_TRUE(t.connect(rawConfig({})).ok());
       t.disconnect();
       ASSERT_TRUE(network::BackupExists()) << "the failed restore keeps the backup";
     },
     true},
    {"after a Connect that failed",
     [](Cleanups& t) {
       ASSERT_TRUE(t.connect(rawConfig({})).ok());
       t.disconnect();
       ServerConfig refused;
       refused.Protocol = "gopher";
       ASSERT_FALSE(t.connect(refused).ok());
       ASSERT_EQ(t.manager_->State(), State::Error);
     },
     true},
    {"at start-up after a connection was in progress",
     [](Cleanups& t) {
       ASSERT_TRUE(network::BackupNetworkConfig(t.log_.log, {"198.51.100.4"}).ok());
       t.manager_->RecoverFromUncleanEnd();
     },
     true},
  };
}

class CleanupBeforeAConnect : public Cleanups, public ::testing::WithParamInterface<CleanupCase> {};

TEST_P(CleanupBeforeAConnect, RunsOnlyWhenSomethingMayBeLeft) {
  const CleanupCase& c = GetParam();
  oneAdapter();
  c.before(*this);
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

// Each case is named by its description, its words run together.
INSTANTIATE_TEST_SUITE_P(Cases, CleanupBeforeAConnect, ::testing::ValuesIn(Cleanups::cases()),
                         [](const auto& info) {
                           std::string name;
                           bool wordStart = true;
                           for (char ch : std::string(info.param.name)) {
                             const auto byte = static_cast<unsigned char>(ch);
                             if (std::isalnum(byte)) name += wordStart ? static_cast<char>(std::toupper(byte)) : ch;
                             wordStart = !std::isalnum(byte);
                           }
                           return name;
                         });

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
