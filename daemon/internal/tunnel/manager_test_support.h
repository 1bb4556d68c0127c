#pragma once
// Test support for the tunnel manager: a temporary machine of stand-in
// Windows tools and engines (own ProgramData, temporary folder, service
// folder with openvpn.exe), a recorded log, short waits and event readers.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/stand_in_machine.h"
#include "tunnel/manager.h"

namespace korvald::tunnel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using network::testing::Call;

/// Waits that keep a test short; the order of events stays that of the
/// production waits.
inline Timings shortTimings() {
  Timings t;
  t.statsStartDelay = 100ms;
  t.disconnectSettle = 10ms;
  t.openvpnHandshakeTimeout = 1500ms;
  t.openvpnPollInterval = 100ms;
  t.openvpnDialTimeout = 500ms;
  t.openvpnAttemptDeadline = 500ms;
  t.openvpnRetryPause = 50ms;
  t.openvpnAttemptPause = 100ms;
  return t;
}

/// Polls `done` every 10 ms for up to `limit`; its last answer.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

/// Log entries kept in memory, readable while other threads log.
struct SharedLog {
  std::shared_ptr<std::vector<logging::MemorySink::Entry>> entries =
      std::make_shared<std::vector<logging::MemorySink::Entry>>();
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  logging::Logger log;

  SharedLog() {
    log.set_sink(std::make_unique<logging::MemorySink>(entries, lock));
    log.set_level(logging::Level::Trace);
    log = log.with_component("tunnel");
  }
  std::vector<logging::MemorySink::Entry> snapshot() const {
    std::lock_guard guard(*lock);
    return *entries;
  }
  size_t count(const std::string& message) const {
    size_t n = 0;
    for (const auto& e : snapshot()) n += e.message == message;
    return n;
  }
  /// The text of the field `key` of the first entry with `message`, or "".
  std::string field(const std::string& message, const std::string& key) const {
    for (const auto& e : snapshot()) {
      if (e.message != message) continue;
      for (const auto& f : e.fields) {
        if (f.key == key) return f.value.is_string() ? f.value.get<std::string>() : f.value.dump();
      }
    }
    return "";
  }
};

/// Reads events from a queue.
struct EventReader {
  std::shared_ptr<EventQueue> queue;
  /// Every event that arrives within `quiet` of the one before, for at most
  /// `limit`.
  std::vector<StatusEvent> drain(std::chrono::milliseconds quiet = 200ms, std::chrono::milliseconds limit = 3s) {
    std::vector<StatusEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto ev = queue->Pop(quiet);
      if (!ev) break;
      out.push_back(*ev);
    }
    return out;
  }
  /// Events until one with `message` (included) or `limit`.
  std::vector<StatusEvent> until(const std::string& message, std::chrono::milliseconds limit = 10s) {
    std::vector<StatusEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto ev = queue->Pop(50ms);
      if (!ev) continue;
      out.push_back(*ev);
      if (ev->Message == message) break;
    }
    return out;
  }
};

/// The messages of `events`, "updating stats" left out.
inline std::vector<std::string> messages(const std::vector<StatusEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.Message != "updating stats") out.push_back(e.Message);
  }
  return out;
}

/// Process ids whose parent is this process.
inline std::vector<pid_t> childProcesses() {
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

inline size_t entriesIn(const char* folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}


inline std::string readText(const fs::path& path) { return network::testing::read_file(path); }

/// A complete configuration for the stand-in sing-box with its behaviour.
inline ServerConfig rawConfig(const nlohmann::json& behaviour) {
  ServerConfig cfg;
  cfg.Protocol = "vless_reality";
  // In a tag: the service keeps only what a client needs of the text.
  cfg.RawSingboxConfig =
      nlohmann::json{{"outbounds", nlohmann::json::array({{{"type", "block"}, {"tag", "stand-in:" + behaviour.dump()}}})}}
          .dump();
  return cfg;
}

/// An OpenVPN profile for the stand-in openvpn with its behaviour; `extra`
/// lines go before the behaviour line.
inline ServerConfig openvpnConfig(const nlohmann::json& behaviour, const std::string& extra = "") {
  ServerConfig cfg;
  cfg.Protocol = "openvpn";
  const nlohmann::json object = behaviour.is_null() ? nlohmann::json::object() : behaviour;
  cfg.ProfileContent = "client\nremote 198.51.100.4 1194\n" + extra + "# stand-in: " + object.dump() + "\n";
  return cfg;
}

/// A stand-in machine with a service folder holding openvpn.exe (the
/// stand-in), the stand-in sing-box as the configured engine, and a fresh
/// manager for each test.
class ManagerTest : public network::testing::StandInMachine {
 protected:
  void SetUp() override {
    StandInMachine::SetUp();
    own_ = root_ / "own";
    fs::create_directories(own_ / "openvpn");
    ::setenv("PLATFORM_EXECUTABLE_PATH", (own_ / "korvald.exe").c_str(), 1);
    fs::create_symlink(fs::path(STAND_IN_DIR) / "openvpn", own_ / "openvpn" / "openvpn.exe");
    ::unsetenv("STAND_IN_ENGINE");
    dns_ = dns::NewManager(log_.log.with_component("dns"));
    manager_ = Manager::NewManager(log_.log, dns_, singbox(), reach_, shortTimings());
    events_.queue = std::make_shared<EventQueue>(1000);
    manager_->Subscribe(events_.queue);
  }

  void TearDown() override {
    if (manager_ && manager_->State() != State::Disconnected) manager_->Disconnect(platform::CancelScope::make());
    manager_.reset();
    EXPECT_TRUE(eventually([] { return childProcesses().empty(); }, 3s)) << "a child process was left behind";
    ::unsetenv("STAND_IN_ENGINE");
    ::unsetenv("PLATFORM_EXECUTABLE_PATH");
    StandInMachine::TearDown();
  }

  static std::string singbox() { return std::string(STAND_IN_DIR) + "/sing-box"; }

  /// Connects with a fresh scope, as an RPC call would.
  platform::Status connect(const ServerConfig& cfg) { return manager_->Connect(platform::CancelScope::make(), cfg); }
  void disconnect() { manager_->Disconnect(platform::CancelScope::make()); }

  /// The calls of `tool` recorded so far.
  std::vector<Call> callsOf(const std::string& tool) const {
    std::vector<Call> out;
    for (const Call& c : calls()) {
      if (c.tool == tool) out.push_back(c);
    }
    return out;
  }

  /// PowerShell runs other than the adapter backup's query, which every
  /// connection makes when no backup is kept.
  std::vector<Call> powershellBesideTheBackup() const {
    std::vector<Call> out;
    for (const Call& c : callsOf("powershell")) {
      const bool backupQuery = c.args.size() == 3 && c.args[0] == "-NoProfile" &&
                               c.args[2].rfind("Get-NetAdapter | Where-Object { $_.Status -eq 'Up'", 0) == 0;
      if (!backupQuery) out.push_back(c);
    }
    return out;
  }

  fs::path workFolder() const { return program_data_ / "korvald"; }
  fs::path configFile() const { return workFolder() / "korvald-singbox.json"; }

  fs::path own_;
  SharedLog log_;
  std::shared_ptr<dns::Manager> dns_;
  // The engines run on this machine's own network: their block is only
  // recorded.
  std::shared_ptr<platform::reach::RecordingGuard> reach_ = std::make_shared<platform::reach::RecordingGuard>();
  std::shared_ptr<Manager> manager_;
  EventReader events_;
};

}  // namespace korvald::tunnel::testing
