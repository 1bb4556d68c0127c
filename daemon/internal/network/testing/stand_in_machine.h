#pragma once
// A temporary machine made of the stand-in Windows tools. Each test gets its
// own folders for ProgramData, the temporary folder, the tools' call log and
// their answers; nothing outside them is touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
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
std::vector<Call> sorted(std::vector<Call> runs);

void PrintTo(const Call& c, std::ostream* os);

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& text);

/// A sample output kept beside the tests.
std::string testdata(const std::string& name);

/// Log entries kept in memory.
struct RecordedLog {
  std::shared_ptr<std::vector<logging::MemorySink::Entry>> entries =
      std::make_shared<std::vector<logging::MemorySink::Entry>>();
  logging::Logger log;

  RecordedLog();
  /// The first entry with `message`, or null.
  const logging::MemorySink::Entry* find(const std::string& message) const;
};

class StandInMachine : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Makes `tool` answer runs whose joined arguments match the ECMAScript
  /// regex `match` with `out`, `err` and `exit`. Earlier answers win.
  void answer(const std::string& tool, const std::string& match, const std::string& out, int exit = 0,
              const std::string& err = "");

  /// Makes every answer given so far wait `ms` before it is printed.
  void answer_after(int ms);

  /// Makes the tools answer from the machine model with `state` (see
  /// stand-ins/windows-tool/machine_model.h), beside a registry store of
  /// the test's own. Answers given with `answer` still win.
  void model(const nlohmann::json& state);
  /// The model's state now, read under the tools' lock.
  nlohmann::json machine() const;
  /// Replaces the model's state, as something outside the service would.
  void set_machine(const nlohmann::json& state) const;

  /// Every tool run so far, in order.
  std::vector<Call> calls() const;

  fs::path backup_path() const { return program_data_ / "korvald" / "network_backup.json"; }
  fs::path fallback_path() const { return temp_ / "korvald" / "network_backup.json"; }

  fs::path root_, program_data_, temp_;

 private:
  // Runs `use` on the model's file under the tools' lock.
  void locked(const std::function<void(int fd)>& use) const;
  void write_rules();
  nlohmann::json rules_ = nlohmann::json::array();
};

/// A PowerShell run as this package starts it.
Call powershell(const std::string& script);

}  // namespace korvald::network::testing
