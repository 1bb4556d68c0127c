// The failure paths of both roads with the stand-in engines: the states,
// events and texts each one gives.
#include <algorithm>

#include "tunnel/testing/manager_test_support.h"

namespace korvald::tunnel {
namespace {

using namespace testing;

struct FailureCase {
  std::string name;
  std::function<ServerConfig()> config;
  /// The error Connect returns; "" for none.
  std::string error;
  /// Every event message up to the state that lasts, in order.
  std::vector<std::string> events;
  State finalState;
  /// A log entry the path writes, and a field of it, when it has one.
  std::string entry;
  std::string entryError;
  /// Whether the engine started (its block went up first).
  bool engineRan;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Failures : public ManagerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, GiveTheirStatesEventsAndTexts) {
  const FailureCase& c = GetParam();
  auto result = connect(c.config());
  if (c.error.empty()) {
    EXPECT_TRUE(result.ok()) << result.error().message();
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.error);
  }
  std::vector<StatusEvent> seen;
  if (!c.events.empty()) seen = events_.until(c.events.back());
  auto settled = events_.drain(400ms);
  seen.insert(seen.end(), settled.begin(), settled.end());
  EXPECT_EQ(messages(seen), c.events);
  EXPECT_EQ(manager_->State(), c.finalState);
  if (!c.entry.empty()) {
    EXPECT_TRUE(eventually([&] { return log_.count(c.entry) > 0; })) << c.entry;
    if (!c.entryError.empty()) {
      EXPECT_EQ(log_.field(c.entry, "error"), c.entryError);
    }
  }
  const auto lines = reach_->lines();
  EXPECT_EQ(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("add ", 0) == 0; }),
            c.engineRan);
  // Only a connected engine is reported as running: the service refuses the
  // calls of whatever process is given that pid next.
  EXPECT_EQ(manager_->EngineProcesses().size(), c.finalState == State::Connected ? 1u : 0u);
  // No secret outlives the attempt, whatever its outcome. The engine's
  // watcher removes them once the state is reported, one after the other.
  EXPECT_TRUE(eventually([&] { return !fs::exists(workFolder() / "vpn-auth.tmp"); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(workFolder() / "openvpn-management.tmp"); }));
  if (c.finalState == State::Disconnected) {
    EXPECT_TRUE(eventually([&] { return !fs::exists(workFolder() / "openvpn.ovpn"); }));
  }
}

ServerConfig withCredentials(ServerConfig cfg) {
  cfg.Username = "alice";
  cfg.Password = "s3cret";
  return cfg;
}

const FailureCase kFailures[] = {
    // The engine is not up before its controller answers: an engine that
    // ends first fails the Connect in its own words.
    {"SingboxExitsAtOnce", [] { return rawConfig({{"exit_status", 1}}); },
     "failed to start sing-box: FATAL[0000] stand-in: exiting with status 1",
     {"initiating connection", "FATAL[0000] stand-in: exiting with status 1"}, State::Error, "", "", true},
    {"SingboxConfigNotJson",
     [] {
       ServerConfig cfg;
       cfg.RawSingboxConfig = "this is not JSON";
       return cfg;
     },
     "failed to generate config: configuration is not a readable JSON object: [json.exception.parse_error.101] parse "
     "error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'th'",
     {"initiating connection",
      "configuration is not a readable JSON object: [json.exception.parse_error.101] parse error at line 1, column 2: "
      "syntax error while parsing value - invalid literal; last read: 'th'"},
     State::Error, "failed to parse singbox config for clash API injection", "", false},
    {"SingboxConfigJsonButNoObject",
     [] {
       ServerConfig cfg;
       cfg.RawSingboxConfig = "[1, 2]";
       return cfg;
     },
     "failed to generate config: configuration is not a readable JSON object: not a JSON object",
     {"initiating connection", "configuration is not a readable JSON object: not a JSON object"}, State::Error,
     "", "", false},
    {"SingboxUnsupportedProtocol",
     [] {
       ServerConfig cfg;
       cfg.Protocol = "OpenVPN";
       return cfg;
     },
     "failed to generate config: unsupported protocol: OpenVPN",
     {"initiating connection", "unsupported protocol: OpenVPN"}, State::Error, "", "", false},
    {"SingboxControllerNeverAnswers", [] { return rawConfig({{"no_controller", true}}); },
     "failed to start sing-box: the engine's controller did not answer",
     {"initiating connection", "the engine's controller did not answer"}, State::Error, "", "", true},
    {"SingboxClientPathMissing",
     [] {
       ServerConfig cfg = rawConfig({});
       cfg.SingboxBinary = "/nonexistent/sing-box";
       return cfg;
     },
     "", {"initiating connection", "connected successfully"}, State::Connected,
     "Client-supplied sing-box path not found, using fallback", "", true},
    // The Connect answers at once; the engine's end then gives the error
    // state with its own last error line.
    {"OpenvpnExitsAtOnce", [] { return withCredentials(openvpnConfig({{"exit_status", 1}})); }, "",
     {"initiating connection", "stand-in: exiting with status 1"}, State::Error, "openvpn process exited",
     "exit status 1", true},
    {"OpenvpnManagementSilent", [] { return withCredentials(openvpnConfig({{"silent_management", true}})); },
     "", {"initiating connection", "OpenVPN handshake timeout", "process exited unexpectedly"}, State::Disconnected,
     "OpenVPN handshake timeout after 30s", "", true},
    {"OpenvpnNeverConnects", [] { return openvpnConfig({{"never_connect", true}}); }, "",
     {"initiating connection", "OpenVPN handshake timeout", "process exited unexpectedly"}, State::Disconnected,
     "OpenVPN handshake timeout", "", true},
    {"OpenvpnRefusedDirective",
     [] { return withCredentials(openvpnConfig({}, "  --Log-Append /etc/cron.d/x\n")); },
     "refused openvpn profile: the directive \"log-append\" (line 3) is not allowed", {}, State::Disconnected,
     "refused openvpn profile", "", false},
};

INSTANTIATE_TEST_SUITE_P(Paths, Failures, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return info.param.name; });

// Started with PATH emptied, so that no sing-box of the machine is found.
class SingboxMissing : public ManagerTest {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    ManagerTest::SetUp();
    ::setenv("PATH", (root_ / "empty").c_str(), 1);
    manager_ = Manager::NewManager(log_.log, dns_, "", std::make_shared<platform::reach::RecordingGuard>(), shortTimings());
    manager_->Subscribe(events_.queue);
  }
  void TearDown() override {
    ManagerTest::TearDown();
    ::setenv("PATH", savedPath_.c_str(), 1);
  }
  std::string savedPath_;
};

TEST_F(SingboxMissing, BareNameIsNeverTakenFromTheWorkingFolder) {
  // A sing-box in the working folder must not be started.
  fs::create_directories(root_ / "cwd");
  fs::copy_file(singbox(), root_ / "cwd" / "sing-box");
  ASSERT_EQ(::chdir((root_ / "cwd").c_str()), 0);
  auto result = connect(rawConfig({}));
  ASSERT_EQ(::chdir("/"), 0);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "failed to start sing-box: executable file not found: sing-box");
  EXPECT_EQ(manager_->State(), State::Error);
  // The failed parameters stay readable, and the next Disconnect runs.
  ASSERT_TRUE(manager_->GetServerConfig().has_value());
  events_.drain(50ms);
  disconnect();
  EXPECT_EQ(messages(events_.drain(100ms)), (std::vector<std::string>{"disconnecting", "disconnected"}));
}

TEST_F(ManagerTest, ConfigThatCannotBeWrittenFailsConnect) {
  // A folder that is not empty where the file would be.
  fs::create_directories(configFile() / "taken");
  auto result = connect(rawConfig({}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message().rfind("failed to write config: ", 0), 0u) << result.error().message();
  EXPECT_EQ(manager_->State(), State::Error);
  fs::remove_all(configFile());
}

TEST_F(ManagerTest, NoFolderForTheBackupFailsConnectBeforeAnythingChanges) {
  // No folder the service may write in: where both would be, files are.
  network::testing::write_file(root_ / "file", "");
  network::testing::write_file(workFolder(), "");
  ::setenv("TMPDIR", (root_ / "file" / "tmp").c_str(), 1);
  auto result = connect(rawConfig({}));
  ::setenv("TMPDIR", temp_.c_str(), 1);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message().rfind("failed to back up original network configurations: ", 0), 0u)
      << result.error().message();
  EXPECT_EQ(manager_->State(), State::Error);
  EXPECT_TRUE(childProcesses().empty());
}

TEST_F(ManagerTest, OpenvpnMissingFailsAndLeavesNoCredentials) {
  fs::remove(own_ / "openvpn" / "openvpn.exe");
  ServerConfig cfg = withCredentials(openvpnConfig({}));
  auto result = connect(cfg);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "failed to start openvpn: executable file not found: openvpn.exe");
  EXPECT_EQ(messages(events_.drain(100ms)),
            (std::vector<std::string>{"initiating connection", "executable file not found: openvpn.exe"}));
  EXPECT_FALSE(fs::exists(workFolder() / "vpn-auth.tmp"));
  EXPECT_FALSE(fs::exists(workFolder() / "openvpn-management.tmp"));
}

TEST_F(ManagerTest, RefusedProfileKeepsTheLiveTunnel) {
  ASSERT_TRUE(connect(rawConfig({})).ok());
  events_.drain(100ms);
  auto refused = connect(openvpnConfig({}, "<plugin>\n/x.so\n</plugin>\n"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "refused openvpn profile: the directive \"plugin\" (line 3) is not allowed");
  EXPECT_EQ(manager_->State(), State::Connected);
  EXPECT_TRUE(messages(events_.drain(100ms)).empty());
}

}  // namespace
}  // namespace korvald::tunnel
