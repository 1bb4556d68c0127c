/*
 * Builds a short-timed tunnel manager for each test on a temporary machine, and records its log in
 * memory. It also gives helpers that read its events, find leftover child processes and filter
 * recorded tool calls. SetUp must run before any helper that touches manager_ or events_. TearDown
 * disconnects and then waits for every child process to end.
 */
#include "tunnel/testing/manager_test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace korvald::tunnel::testing {

// The attempt deadline plus the attempt pause (600 ms) fits twice into the 1500 ms handshake wait,
// so retries still happen.
Timings shortTimings() {
  Timings t;
  t.statsStartDelay = 100ms;
  t.disconnectSettle = 10ms;
  t.singboxReadyTimeout = 5000ms;
  t.openvpnHandshakeTimeout = 1500ms;
  t.openvpnPollInterval = 100ms;
  t.openvpnDialTimeout = 500ms;
  t.openvpnAttemptDeadline = 500ms;
  t.openvpnRetryPause = 50ms;
  t.openvpnAttemptPause = 100ms;
  return t;
}

// The sink shares the entries and mutex held here, so snapshot reads under the same lock the sink
// writes under.
SharedLog::SharedLog() {
  log.set_sink(std::make_unique<logging::MemorySink>(entries, lock));
  log.set_level(logging::Level::Trace);
  log = log.with_component("tunnel");
}

// The copy lets callers iterate without holding the lock while other threads keep logging.
std::vector<logging::MemorySink::Entry> SharedLog::snapshot() const {
  std::lock_guard guard(*lock);
  return *entries;
}

size_t SharedLog::count(const std::string& message) const {
  size_t n = 0;
  for (const auto& e : snapshot()) n += e.message == message;
  return n;
}

std::string SharedLog::field(const std::string& message, const std::string& key) const {
  for (const auto& e : snapshot()) {
    if (e.message != message) continue;
    for (const auto& f : e.fields) {
      // A string field is returned without quotes; any other value is returned as dumped JSON, so
      // a number 5 gives "5".
      if (f.key == key) return f.value.is_string() ? f.value.get<std::string>() : f.value.dump();
    }
  }
  return "";
}

// Stops at the first gap longer than quiet. The last Pop may run past the deadline by up to quiet.
std::vector<StatusEvent> EventReader::drain(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  std::vector<StatusEvent> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ev = queue->Pop(quiet);
    if (!ev) break;
    out.push_back(*ev);
  }
  return out;
}

std::vector<StatusEvent> EventReader::until(const std::string& message, std::chrono::milliseconds limit) {
  std::vector<StatusEvent> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ev = queue->Pop(50ms);
    // An empty pop does not end the loop, so silence only ends it at the deadline.
    if (!ev) continue;
    out.push_back(*ev);
    if (ev->Message == message) break;
  }
  return out;
}

std::vector<std::string> messages(const std::vector<StatusEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.Message != "updating stats") out.push_back(e.Message);
  }
  return out;
}

// Scans the numeric entries of /proc and compares the PPid line of each with this process. A
// process that ends mid-scan yields an empty stream and is skipped.
std::vector<pid_t> childProcesses() {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) {
        if (std::stoi(line.substr(5)) == ::getpid()) out.push_back(std::stoi(name));
        break;
      }
    }
  }
  return out;
}

size_t entriesIn(const char* folder) {
  size_t n = 0;
  // Counts only direct entries, not the contents of subfolders.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

std::string readText(const fs::path& path) { return network::testing::read_file(path); }

ServerConfig rawConfig(const nlohmann::json& behaviour) {
  ServerConfig cfg;
  cfg.Protocol = "vless_reality";
  // In a tag: the service keeps only what a client needs of the text.
  cfg.RawSingboxConfig =
      nlohmann::json{{"outbounds", nlohmann::json::array({{{"type", "block"}, {"tag", "stand-in:" + behaviour.dump()}}})}}
          .dump();
  return cfg;
}

ServerConfig openvpnConfig(const nlohmann::json& behaviour, const std::string& extra) {
  ServerConfig cfg;
  cfg.Protocol = "openvpn";
  const nlohmann::json object = behaviour.is_null() ? nlohmann::json::object() : behaviour;
  // A null behaviour becomes {}, so the last line always holds an object. extra is inserted
  // verbatim, so its lines need their own line endings.
  cfg.ProfileContent = "client\nremote 198.51.100.4 1194\n" + extra + "# stand-in: " + object.dump() + "\n";
  return cfg;
}

void ManagerTest::SetUp() {
  StandInMachine::SetUp();
  own_ = root_ / "own";
  fs::create_directories(own_ / "openvpn");
  ::setenv("PLATFORM_EXECUTABLE_PATH", (own_ / "korvald.exe").c_str(), 1);
  fs::create_symlink(fs::path(STAND_IN_DIR) / "openvpn", own_ / "openvpn" / "openvpn.exe");
  ::unsetenv("STAND_IN_ENGINE");
  dns_ = dns::NewManager(log_.log.with_component("dns"));
  EnginePolicy policy;
  policy.leakGuard = leak_;
  manager_ = Manager::NewManager(log_.log, dns_, singbox(), reach_, shortTimings(), policy);
  events_.queue = std::make_shared<EventQueue>(1000);
  // Subscribing before any test step means no event of the first Connect is missed.
  manager_->Subscribe(events_.queue);
}

void ManagerTest::TearDown() {
  if (manager_ && manager_->State() != State::Disconnected) manager_->Disconnect(platform::CancelScope::make());
  manager_.reset();
  // Resetting the manager first lets its tasks end; a child still alive after 3 s fails the test.
  EXPECT_TRUE(eventually([] { return childProcesses().empty(); }, 3s)) << "a child process was left behind";
  ::unsetenv("STAND_IN_ENGINE");
  ::unsetenv("PLATFORM_EXECUTABLE_PATH");
  StandInMachine::TearDown();
}

std::vector<Call> ManagerTest::callsOf(const std::string& tool) const {
  std::vector<Call> out;
  for (const Call& c : calls()) {
    if (c.tool == tool) out.push_back(c);
  }
  return out;
}

std::vector<Call> ManagerTest::powershellBesideTheBackup() const {
  std::vector<Call> out;
  for (const Call& c : callsOf("powershell")) {
    // The backup query is recognised by three arguments: -NoProfile first and a third that begins
    // with the adapter filter.
    const bool backupQuery = c.args.size() == 3 && c.args[0] == "-NoProfile" &&
                             c.args[2].rfind("Get-NetAdapter | Where-Object { $_.Status -eq 'Up'", 0) == 0;
    if (!backupQuery) out.push_back(c);
  }
  return out;
}

}  // namespace korvald::tunnel::testing
