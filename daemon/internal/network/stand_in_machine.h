#pragma once
// Test support: a temporary machine made of the stand-in Windows tools. Each
// test gets its own folders for ProgramData, the temporary folder, the tools'
// call log and their answers; nothing outside them is touched.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/logger.h"

namespace korvald::network::testing {

namespace fs = std::filesystem;

/// One recorded tool run.
struct Call {
  std::string tool;
  std::vector<std::string> args;
  bool operator==(const Call&) const = default;
};

/// `runs` in a fixed order, for comparing runs that go side by side and so
/// start in any order.
inline std::vector<Call> sorted(std::vector<Call> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Call& a, const Call& b) { return std::tie(a.tool, a.args) < std::tie(b.tool, b.args); });
  return runs;
}

inline void PrintTo(const Call& c, std::ostream* os) {
  *os << c.tool << nlohmann::json(c.args).dump();
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

/// A sample output kept beside the tests.
inline std::string testdata(const std::string& name) {
  return read_file(fs::path(SOURCE_ROOT) / "daemon/internal/network/testdata" / name);
}

/// Log entries kept in memory.
struct RecordedLog {
  std::shared_ptr<std::vector<logging::MemorySink::Entry>> entries =
      std::make_shared<std::vector<logging::MemorySink::Entry>>();
  logging::Logger log;

  RecordedLog() {
    log.set_sink(std::make_unique<logging::MemorySink>(entries));
    log.set_level(logging::Level::Trace);
  }
  /// The first entry with `message`, or null.
  const logging::MemorySink::Entry* find(const std::string& message) const {
    for (const auto& e : *entries) {
      if (e.message == message) return &e;
    }
    return nullptr;
  }
};

class StandInMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvald-network-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    program_data_ = root_ / "ProgramData";
    temp_ = root_ / "Temp";
    fs::create_directories(program_data_);
    fs::create_directories(temp_);
    fs::create_directories(root_ / "answers");
    setenv("WINDOWS_TOOLS_DIR", STAND_IN_DIR, 1);
    setenv("STAND_IN_LOG", (root_ / "calls.log").c_str(), 1);
    setenv("STAND_IN_RULES", (root_ / "answers" / "rules.json").c_str(), 1);
    setenv("ProgramData", program_data_.c_str(), 1);
    setenv("TMPDIR", temp_.c_str(), 1);
    rules_ = nlohmann::json::array();
    write_rules();
  }

  void TearDown() override {
    unsetenv("STAND_IN_MACHINE");
    unsetenv("WINDOWS_REGISTRY_DIR");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  /// Makes `tool` answer runs whose joined arguments match the ECMAScript
  /// regex `match` with `out`, `err` and `exit`. Earlier answers win.
  void answer(const std::string& tool, const std::string& match, const std::string& out, int exit = 0,
              const std::string& err = "") {
    size_t n = rules_.size();
    nlohmann::json rule = {{"tool", tool}, {"match", match}, {"exit", exit}};
    std::string out_name = "out" + std::to_string(n) + ".txt";
    write_file(root_ / "answers" / out_name, out);
    rule["stdout"] = out_name;
    if (!err.empty()) {
      std::string err_name = "err" + std::to_string(n) + ".txt";
      write_file(root_ / "answers" / err_name, err);
      rule["stderr"] = err_name;
    }
    rules_.push_back(rule);
    write_rules();
  }

  /// Makes every answer given so far wait `ms` before it is printed.
  void answer_after(int ms) {
    for (auto& rule : rules_) rule["sleep_ms"] = ms;
    write_rules();
  }

  /// Makes the tools answer from the machine model with `state` (see
  /// stand-ins/windows-tool/machine_model.h), beside a registry store of
  /// the test's own. Answers given with `answer` still win.
  void model(const nlohmann::json& state) {
    write_file(root_ / "machine.json", "");
    set_machine(state);
    setenv("STAND_IN_MACHINE", (root_ / "machine.json").c_str(), 1);
    fs::create_directories(root_ / "registry");
    setenv("WINDOWS_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
  }
  /// The model's state now, read under the tools' lock.
  nlohmann::json machine() const {
    std::string text;
    locked([&](int fd) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    });
    return nlohmann::json::parse(text);
  }
  /// Replaces the model's state, as something outside the service would.
  void set_machine(const nlohmann::json& state) const {
    const std::string text = state.dump(2);
    locked([&](int fd) {
      ASSERT_EQ(::ftruncate(fd, 0), 0);
      ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    });
  }

  /// Every tool run so far, in order.
  std::vector<Call> calls() const {
    std::vector<Call> out;
    std::ifstream in(root_ / "calls.log");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      auto j = nlohmann::json::parse(line);
      out.push_back({j.at("tool").get<std::string>(), j.at("argv").get<std::vector<std::string>>()});
    }
    return out;
  }

  fs::path backup_path() const { return program_data_ / "korvald" / "network_backup.json"; }
  fs::path fallback_path() const { return temp_ / "korvald" / "network_backup.json"; }

  fs::path root_, program_data_, temp_;

 private:
  template <class F>
  void locked(F use) const {
    int fd = ::open((root_ / "machine.json").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::flock(fd, LOCK_EX);
    use(fd);
    ::close(fd);
  }
  void write_rules() { write_file(root_ / "answers" / "rules.json", rules_.dump(2)); }
  nlohmann::json rules_ = nlohmann::json::array();
};

/// A PowerShell run as this package starts it.
inline Call powershell(const std::string& script) { return {"powershell", {"-NoProfile", "-Command", script}}; }

}  // namespace korvald::network::testing
