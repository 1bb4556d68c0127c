// The OpenVPN road with the stand-in engine: the command line, the working
// files, the handshake, the counters and the TAP-Windows check.
#include <sys/stat.h>

#include "platform/local_addresses.h"
#include "tunnel/testing/manager_test_support.h"
#include "tunnel/openvpn/openvpn_leak_guard.h"
#include "tunnel/openvpn/squatter_test_support.h"

namespace korvald::tunnel::openvpn {
namespace {

using namespace testing;
using Messages = std::vector<std::string>;

class OpenvpnRoad : public ManagerTest {
 protected:
  /// The argument vector the stand-in was started with.
  std::vector<std::string> recordedArgs() {
    // Waits for record.json, which the engine writes only when the behaviour came from
    // recording(); a test calling this without it waits out eventually() and then fails on parse.
    EXPECT_TRUE(eventually([&] { return fs::exists(root_ / "record.json"); }));
    auto record = nlohmann::json::parse(readText(root_ / "record.json"));
    auto argv = record.at("argv").get<std::vector<std::string>>();
    // Drops argv[0], the program path, so tests compare only the arguments the manager chose.
    return {argv.begin() + 1, argv.end()};
  }
  nlohmann::json recording(nlohmann::json behaviour = nlohmann::json::object()) {
    // Keeps every key the caller gave and adds where the engine writes its record, so any
    // behaviour can also be checked for argv and environment.
    behaviour["record_file"] = (root_ / "record.json").string();
    // Only PATH is taken from the environment; ConnectsWithCredentials checks its first entry.
    behaviour["record_env"] = {"PATH"};
    return behaviour;
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    // Keeps the permission bits only, so 0600 compares directly; a failed stat gives 0, which
    // fails a 0600 check instead of reading stale memory.
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  /// The management port of the command line.
  int managementPort(const std::vector<std::string>& args) {
    auto at = std::find(args.begin(), args.end(), "--management");
    return at + 2 < args.end() ? std::stoi(*(at + 2)) : 0;
  }
};

TEST_F(OpenvpnRoad, ConnectsWithCredentialsAndTheCountersOfTheEngine) {
  ServerConfig cfg = openvpnConfig(recording({{"assigned_ip", "10.8.0.6"},
                                              {"expect_username", "alice"},
                                              {"expect_password", "s3cret"}}),
                                   "auth-user-pass\n");
  cfg.Username = "alice";
  cfg.Password = "s3cret";
  // An empty ServerAddress does not stop the connect here.
  cfg.ServerAddress = "";
  ASSERT_TRUE(connect(cfg).ok());
  // Connect returns before the handshake ends, so the manager is still Connecting here.
  EXPECT_EQ(manager_->State(), State::Connecting);
  const fs::path auth = workFolder() / "vpn-auth.tmp";
  const fs::path profile = workFolder() / "openvpn.ovpn";
  const fs::path password = workFolder() / "openvpn-management.tmp";
  // One line each for username and password, each ending in a newline.
  EXPECT_EQ(readText(auth), "alice\ns3cret\n");
  EXPECT_EQ(mode(auth), 0600u);
  // Both secret files are owner read and write only.
  EXPECT_EQ(mode(password), 0600u);
  // The tunnel and the keys stay through the engine's own restarts.
  EXPECT_EQ(readText(profile), cfg.ProfileContent + "persist-tun\npersist-key\n");

  std::vector<std::string> args = recordedArgs();
  // The management port is picked at run time, so it is taken back from the recorded arguments;
  // everything else, and the order, is fixed.
  std::vector<std::string> want{"--config", profile.string(), "--management", "127.0.0.1",
                                std::to_string(managementPort(args)), password.string(),
                                "--management-client", "--management-query-passwords", "--disable-dco", "--auth-user-pass",
                                auth.string()};
  // IPv6 goes into the tunnel where this machine has it.
  if (auto own = platform::net::local_addresses(); own.ok() && hasIPv6(own.value())) {
    // Added only when the address lookup succeeds and finds IPv6, so the expected vector matches
    // on machines with and without it.
    want.insert(want.end(), {"--redirect-gateway", "ipv6", "!ipv4"});
  }
  // The push reply is logged from this level on (the profile names none).
  want.insert(want.end(), {"--verb", "3", "--script-security", "1"});
  // Compares the whole vector, so an extra, missing or reordered argument fails.
  EXPECT_EQ(args, want);
  auto record = nlohmann::json::parse(readText(root_ / "record.json"));
  std::string path = record["env"]["PATH"];
  // rfind at position 0 is a prefix test: PATH must start with the bundled openvpn folder followed
  // by ':', so it is searched before the rest of PATH.
  EXPECT_EQ(path.rfind((own_ / "openvpn").string() + ":", 0), 0u) << path;

  // Collects events up to and including the named message.
  auto seen = events_.until("connected successfully");
  EXPECT_EQ(messages(seen), (Messages{"initiating connection", "connected successfully"}));
  EXPECT_EQ(manager_->State(), State::Connected);
  EXPECT_EQ(manager_->GetServerConfig()->AssignedIP, "10.8.0.6");
  ASSERT_TRUE(eventually([&] { return log_.count("OpenVPN tunnel established") == 1; }));
  EXPECT_EQ(log_.field("OpenVPN tunnel established", "assigned_ip"), "10.8.0.6");

  // The first sample sets the totals only; speeds come from the second.
  ASSERT_TRUE(eventually([&] { return manager_->GetStats().BytesReceived > 0; }));
  Stats first = manager_->GetStats();
  // The engine in this test reports twice as many bytes received as sent, which shows the two
  // counters are not swapped.
  EXPECT_EQ(first.BytesReceived, first.BytesSent * 2);
  // A speed needs two samples, so a positive upload speed means a second sample arrived.
  ASSERT_TRUE(eventually([&] { return manager_->GetStats().UploadSpeed > 0; }));
  Stats later = manager_->GetStats();
  EXPECT_GT(later.BytesSent, first.BytesSent);
  EXPECT_GT(later.DownloadSpeed, later.UploadSpeed);

  disconnect();
  EXPECT_EQ(manager_->State(), State::Disconnected);
  // Disconnect zeroes the speeds but keeps the totals, which may only have grown.
  EXPECT_EQ(manager_->GetStats().UploadSpeed, 0u);
  EXPECT_GE(manager_->GetStats().BytesSent, later.BytesSent);
  // All three working files, secrets included, are gone after disconnect.
  for (const fs::path& p : {auth, profile, password}) EXPECT_FALSE(fs::exists(p)) << p;
}

TEST_F(OpenvpnRoad, WithoutCredentialsTheAuthLinesAreDropped) {
  ServerConfig cfg;
  cfg.Protocol = "openvpn";
  // A username without a password counts as no credentials at all.
  cfg.Username = "alice";  // no password: no credentials
  // The inline form carries the profile's own credentials and stays.
  const std::string kept = "<auth-user-pass>\ncarol\npw\n</auth-user-pass>\n";
  // The indented CRLF line and the setenv form both carry auth-user-pass and are both stripped
  // (the log count below is 2); the inline block is kept.
  cfg.ProfileContent = "client\n  auth-user-pass\r\nsetenv opt auth-user-pass\n" + kept + "remote a\n# stand-in: " +
                       recording().dump() + "\n";
  ASSERT_TRUE(connect(cfg).ok());
  EXPECT_EQ(readText(workFolder() / "openvpn.ovpn"),
            "client\n" + kept + "remote a\n# stand-in: " + recording().dump() + "\npersist-tun\npersist-key\n");
  // One log entry per stripped line.
  EXPECT_EQ(log_.count("stripped auth-user-pass from config (no credentials provided)"), 2u);
  std::vector<std::string> args = recordedArgs();
  EXPECT_EQ(std::find(args.begin(), args.end(), "--auth-user-pass"), args.end());
  // Nothing follows the script-security level, so no auth argument was appended at the end either.
  EXPECT_EQ(args.back(), "1");
  // Without credentials no auth file is written.
  EXPECT_FALSE(fs::exists(workFolder() / "vpn-auth.tmp"));
}

TEST_F(OpenvpnRoad, AnAuthUserPassFileIsRefusedBeforeAnythingStarts) {
  network::testing::write_file(root_ / "given.txt", "carol\npw\n");
  // A tab separates the directive from its file name, and it is still seen as naming a file.
  ServerConfig cfg = openvpnConfig(recording(), "auth-user-pass\t" + (root_ / "given.txt").string() + "\n");
  auto refused = connect(cfg);
  ASSERT_FALSE(refused.ok());
  // The error names the directive and the profile line it was found on.
  EXPECT_EQ(refused.error().message(),
            "refused openvpn profile: the directive \"auth-user-pass\" (line 3) may not name a file");
  EXPECT_EQ(manager_->State(), State::Disconnected);
  // No record file shows the engine was never launched; the refusal comes before any work.
  EXPECT_FALSE(fs::exists(root_ / "record.json")) << "no engine was started";
  EXPECT_FALSE(fs::exists(workFolder() / "openvpn.ovpn"));
}

TEST_F(OpenvpnRoad, WithCredentialsTheProfilesAuthUserPassFileIsDropped) {
  network::testing::write_file(root_ / "given.txt", "carol\npw\n");
  ServerConfig cfg = openvpnConfig(recording({{"expect_username", "alice"}, {"expect_password", "pw"}}),
                                   "setenv opt auth-user-pass " + (root_ / "given.txt").string() + "\n");
  cfg.Username = "alice";
  cfg.Password = "pw";
  ASSERT_TRUE(connect(cfg).ok());
  // The written profile equals the plain profile without the setenv line, plus the two persist
  // lines.
  EXPECT_EQ(readText(workFolder() / "openvpn.ovpn"), openvpnConfig(recording({{"expect_username", "alice"},
                                                                               {"expect_password", "pw"}}))
                                                              .ProfileContent +
                                                          "persist-tun\npersist-key\n");
  EXPECT_EQ(log_.count("dropped the profile's auth-user-pass file (credentials provided)"), 1u);
  std::vector<std::string> args = recordedArgs();
  auto given = std::find(args.begin(), args.end(), "--auth-user-pass");
  ASSERT_NE(given, args.end());
  // The engine is pointed at the manager's own auth file, never at the profile's file.
  EXPECT_EQ(*(given + 1), (workFolder() / "vpn-auth.tmp").string());
  EXPECT_EQ(messages(events_.until("connected successfully")), (Messages{"initiating connection", "connected successfully"}));
}

TEST_F(OpenvpnRoad, RawConfigAlongsideTakesTheOpenvpnRoad) {
  ServerConfig cfg = openvpnConfig({});
  // A raw config beside the openvpn protocol does not divert the connect: the openvpn profile is
  // written and the raw config file is not.
  cfg.RawSingboxConfig = "{}";
  ASSERT_TRUE(connect(cfg).ok());
  EXPECT_TRUE(fs::exists(workFolder() / "openvpn.ovpn"));
  EXPECT_FALSE(fs::exists(configFile()));
  EXPECT_EQ(messages(events_.until("connected successfully")), (Messages{"initiating connection", "connected successfully"}));
}

TEST_F(OpenvpnRoad, DisconnectDuringTheHandshakeWaitChangesNoStateLater) {
  // A 60 s handshake delay keeps the manager inside its handshake wait until disconnect.
  ASSERT_TRUE(connect(openvpnConfig({{"handshake_delay_ms", 60000}})).ok());
  ASSERT_TRUE(eventually([&] { return log_.count("waiting for OpenVPN handshake") == 1; }));
  disconnect();
  EXPECT_EQ(log_.count("state changed during OpenVPN handshake wait, aborting"), 1u);
  // Draining past the handshake timeout shows that no connected or failed event arrives after the
  // disconnect, even once the wait would have expired.
  EXPECT_EQ(messages(events_.drain(shortTimings().openvpnHandshakeTimeout + 300ms)),
            (Messages{"initiating connection", "disconnecting", "disconnected"}));
  EXPECT_EQ(log_.count("performing full system state cleanup"), 2u);
  EXPECT_FALSE(fs::exists(workFolder() / "openvpn.ovpn"));
  EXPECT_FALSE(fs::exists(workFolder() / "openvpn-management.tmp"));
}

TEST_F(OpenvpnRoad, EngineEndingWhileConnectedCleansUp) {
  // The engine exits on its own half a second after starting.
  ASSERT_TRUE(connect(openvpnConfig({{"exit_after_ms", 500}})).ok());
  auto seen = events_.until("process exited unexpectedly");
  EXPECT_EQ(messages(seen), (Messages{"initiating connection", "connected successfully", "process exited unexpectedly"}));
  // The end is reported first; its clean-up follows.
  EXPECT_TRUE(eventually([&] { return log_.count("system state cleanup completed") == 2u; }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(workFolder() / "openvpn.ovpn"); }));
}

// The engine's counters start again with each session it restarts; the
// totals never go back, and a restart makes no speed drop to 0.
TEST_F(OpenvpnRoad, CountersOfARestartedSessionAddToTheTotals) {
  // The engine restarts its counters from zero every third sample.
  ASSERT_TRUE(connect(openvpnConfig({{"reset_counters_every", 3}})).ok());
  std::vector<Stats> samples;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The 100 ms pop timeout lets the loop see the deadline even when no event comes.
    auto ev = events_.queue->Pop(100ms);
    if (ev && ev->Message == "updating stats") samples.push_back(ev->Stats);
  }
  // With a reset every 3 samples, 8 samples include at least two resets.
  ASSERT_GE(samples.size(), 8u) << "the counters were reset at least twice";
  // The first sample has nothing to compare with, so its speed is 0.
  EXPECT_EQ(samples[0].UploadSpeed, 0u);
  // From the second sample on, totals rise strictly and speed stays positive, including across
  // each reset.
  for (size_t i = 1; i < samples.size(); ++i) {
    EXPECT_GT(samples[i].BytesSent, samples[i - 1].BytesSent) << i;
    EXPECT_GT(samples[i].BytesReceived, samples[i - 1].BytesReceived) << i;
    EXPECT_GT(samples[i].UploadSpeed, 0u) << i;
  }
}

TEST_F(OpenvpnRoad, AFoundTapAdapterRunsNoInstaller) {
  fs::create_symlink(fs::path(STAND_IN_DIR) / "tap-windows", own_ / "openvpn" / "tap-windows.exe");
  // netsh is answered with an interface list that names a TAP-Windows adapter.
  answer("netsh", "^interface show interface$", "Enabled  Connected  Dedicated  TAP-Windows Adapter V9\r\n");
  ASSERT_TRUE(connect(openvpnConfig({})).ok());
  EXPECT_TRUE(callsOf("tap-windows").empty());
  // The netsh answer is enough: the PowerShell lookup is not run either.
  EXPECT_TRUE(powershellBesideTheBackup().empty());
  EXPECT_EQ(log_.count("TAP-Windows adapter found, skipping driver install"), 1u);
}

TEST_F(OpenvpnRoad, NoTapAdapterRunsTheInstallerBesideOpenvpn) {
  fs::create_symlink(fs::path(STAND_IN_DIR) / "tap-windows", own_ / "openvpn" / "tap-windows.exe");
  // No netsh answer is set, so no adapter is found and the PowerShell lookup and then the
  // installer follow.
  ASSERT_TRUE(connect(openvpnConfig({})).ok());
  std::string script =
      "Get-NetAdapter | Where-Object { $_.InterfaceDescription -like '*TAP*' -or $_.InterfaceDescription -like "
      "'*OpenVPN*' } | Select-Object -First 1 -ExpandProperty Name";
  // Exactly one PowerShell call, with this script as its only command.
  EXPECT_EQ(powershellBesideTheBackup(), (std::vector<Call>{{"powershell", {"-Command", script}}}));
  // The installer runs once, with only the silent flag.
  EXPECT_EQ(callsOf("tap-windows"), (std::vector<Call>{{"tap-windows", {"/S"}}}));
  EXPECT_EQ(log_.field("Running tap-windows installer silently", "installer"),
            (own_ / "openvpn" / "tap-windows.exe").string());
  EXPECT_EQ(log_.count("tap-windows driver installed successfully"), 1u);
}

TEST_F(OpenvpnRoad, AdapterFoundByPowershellRunsNoInstaller) {
  // The pattern's asterisks are escaped because the answer is matched as a regular expression; the
  // reply's leading spaces and CRLF are trimmed from the adapter name logged below.
  answer("powershell", "-like '\\*TAP\\*'", "  OpenVPN TAP-Windows6\r\n");
  ASSERT_TRUE(connect(openvpnConfig({})).ok());
  EXPECT_EQ(log_.field("TAP adapter found via PowerShell", "adapter"), "OpenVPN TAP-Windows6");
}

TEST_F(OpenvpnRoad, NoInstallerAnywhereStillStartsOpenvpn) {
  // An installer in the working folder is never taken.
  fs::create_directories(root_ / "cwd");
  // An installer sits in the working folder only, which the manager must not use.
  fs::create_symlink(fs::path(STAND_IN_DIR) / "tap-windows", root_ / "cwd" / "tap-windows.exe");
  ASSERT_EQ(::chdir((root_ / "cwd").c_str()), 0);
  auto result = connect(openvpnConfig({}));
  // Returns to the root before any ASSERT can end the test early and leave the process in the test
  // folder.
  ASSERT_EQ(::chdir("/"), 0);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(log_.count("tap-windows.exe installer not found in any expected location"), 1u);
  EXPECT_TRUE(callsOf("tap-windows").empty());
  EXPECT_EQ(messages(events_.until("connected successfully")), (Messages{"initiating connection", "connected successfully"}));
  // A warning, and once: every later Connect finds the same.
  for (const auto& e : log_.snapshot()) {
    if (e.message == "tap-windows.exe installer not found in any expected location") {
      // Every entry of this message must be a warning.
      EXPECT_EQ(e.level, logging::Level::Warn);
    }
  }
  // A second connect finds the same and does not log it again.
  ASSERT_TRUE(connect(openvpnConfig({})).ok());
  EXPECT_EQ(log_.count("tap-windows.exe installer not found in any expected location"), 1u);
}

TEST_F(OpenvpnRoad, CrashLeftoverCredentialsGoAtTheNextCleanUp) {
  fs::create_directories(workFolder());
  // A credentials file left by an earlier run that did not clean up.
  network::testing::write_file(workFolder() / "vpn-auth.tmp", "bob\nold\n");
  // Even a connect that is not openvpn removes it during its clean-up.
  ASSERT_TRUE(connect(rawConfig({})).ok());
  EXPECT_FALSE(fs::exists(workFolder() / "vpn-auth.tmp"));
}

TEST_F(OpenvpnRoad, AnotherProcessOnTheManagementPortNeitherStopsNorLearnsAnything) {
  // The engine waits before it connects out, so the other process is first.
  ASSERT_TRUE(connect(openvpnConfig(recording({{"management_connect_delay_ms", 400}}))).ok());
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "record.json"); }));
  const int port = managementPort(recordedArgs());
  // Connects to the management port as a process other than the engine.
  Squatter squatter(port);
  ASSERT_TRUE(squatter.connected());
  auto outcome = squatter.outcome();
  // Nothing is sent to it, so no password query or status reaches it.
  EXPECT_EQ(outcome.sent, "") << "the squatter was sent something";
  // It is closed at once, not kept waiting.
  EXPECT_TRUE(outcome.closed) << "the squatter was not closed at once";

  auto seen = events_.until("connected successfully");
  EXPECT_EQ(messages(seen), (Messages{"initiating connection", "connected successfully"}));
  EXPECT_EQ(log_.count("refused a management connection from another process"), 1u);
  // Counters still arrive, so the engine's own management connection works after the refusal.
  ASSERT_TRUE(eventually([&] { return manager_->GetStats().BytesReceived > 0; }));
}

}  // namespace
}  // namespace korvald::tunnel::openvpn
