#pragma once
// Test support for the tunnel manager: a temporary machine of stand-in
// Windows tools and engines (own ProgramData, temporary folder, service
// folder with openvpn.exe), a recorded log, short waits and event readers.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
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

#include "network/testing/stand_in_machine.h"
#include "recording_leak_guard.h"
#include "recording_reach_guard.h"
#include "tunnel/manager.h"

namespace korvald::tunnel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using network::testing::Call;

/// Waits that keep a test short; the order of events stays that of the
/// production waits.
Timings shortTimings();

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

  SharedLog();
  std::vector<logging::MemorySink::Entry> snapshot() const;
  size_t count(const std::string& message) const;
  /// The text of the field `key` of the first entry with `message`, or "".
  std::string field(const std::string& message, const std::string& key) const;
};

/// Reads events from a queue.
struct EventReader {
  std::shared_ptr<EventQueue> queue;
  /// Every event that arrives within `quiet` of the one before, for at most
  /// `limit`.
  std::vector<StatusEvent> drain(std::chrono::milliseconds quiet = 200ms, std::chrono::milliseconds limit = 3s);
  /// Events until one with `message` (included) or `limit`.
  std::vector<StatusEvent> until(const std::string& message, std::chrono::milliseconds limit = 10s);
};

/// The messages of `events`, "updating stats" left out.
std::vector<std::string> messages(const std::vector<StatusEvent>& events);

/// Process ids whose parent is this process.
std::vector<pid_t> childProcesses();

size_t entriesIn(const char* folder);

std::string readText(const fs::path& path);

/// A complete configuration for the stand-in sing-box with its behaviour.
ServerConfig rawConfig(const nlohmann::json& behaviour);

/// An OpenVPN profile for the stand-in openvpn with its behaviour; `extra`
/// lines go before the behaviour line.
ServerConfig openvpnConfig(const nlohmann::json& behaviour, const std::string& extra = "");

/// A stand-in machine with a service folder holding openvpn.exe (the
/// stand-in), the stand-in sing-box as the configured engine, and a fresh
/// manager for each test.
class ManagerTest : public network::testing::StandInMachine {
 protected:
  void SetUp() override;
  void TearDown() override;

  static std::string singbox() { return std::string(STAND_IN_DIR) + "/sing-box"; }

  /// Connects with a fresh scope, as an RPC call would.
  platform::Status connect(const ServerConfig& cfg) { return manager_->Connect(platform::CancelScope::make(), cfg); }
  void disconnect() { manager_->Disconnect(platform::CancelScope::make()); }

  /// The calls of `tool` recorded so far.
  std::vector<Call> callsOf(const std::string& tool) const;

  /// PowerShell runs other than the adapter backup's query, which every
  /// connection makes when no backup is kept.
  std::vector<Call> powershellBesideTheBackup() const;

  fs::path workFolder() const { return program_data_ / "korvald"; }
  fs::path configFile() const { return workFolder() / "korvald-singbox.json"; }

  fs::path own_;
  SharedLog log_;
  std::shared_ptr<dns::Manager> dns_;
  // The engines run on this machine's own network: their block is only
  // recorded.
  std::shared_ptr<platform::reach::RecordingGuard> reach_ = std::make_shared<platform::reach::RecordingGuard>();
  // So is the IPv6 block, among the same lines.
  std::shared_ptr<platform::leak::RecordingGuard> leak_ = std::make_shared<platform::leak::RecordingGuard>(reach_);
  std::shared_ptr<Manager> manager_;
  EventReader events_;
};

}  // namespace korvald::tunnel::testing
