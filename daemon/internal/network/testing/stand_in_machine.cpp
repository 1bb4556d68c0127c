/*
 * Test fixture that points the Windows tool runs at a per-test folder under /tmp through
 * environment variables. answer appends regex rules to rules.json, and the tools log each run as a
 * JSON line that calls reads back. model switches the tools to a JSON machine state, which machine
 * and set_machine read and write under the tools' flock. model must run before machine or
 * set_machine, since only it creates machine.json.
 */
#include "network/testing/stand_in_machine.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <tuple>

namespace korvald::network::testing {

// Orders by tool, then by args lexicographically, so netsh runs come before powershell runs, which
// come before reg runs.
std::vector<Call> sorted(std::vector<Call> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Call& a, const Call& b) { return std::tie(a.tool, a.args) < std::tie(b.tool, b.args); });
  return runs;
}

void PrintTo(const Call& c, std::ostream* os) { *os << c.tool << nlohmann::json(c.args).dump(); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string testdata(const std::string& name) {
  return read_file(fs::path(SOURCE_ROOT) / "daemon/internal/network/testdata" / name);
}

RecordedLog::RecordedLog() {
  log.set_sink(std::make_unique<logging::MemorySink>(entries));
  log.set_level(logging::Level::Trace);
}

// The pointer points into the shared vector and may dangle once the logger appends another entry.
const logging::MemorySink::Entry* RecordedLog::find(const std::string& message) const {
  for (const auto& e : *entries) {
    if (e.message == message) return &e;
  }
  return nullptr;
}

void StandInMachine::SetUp() {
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
  // Redirecting ProgramData and TMPDIR puts the paths named by backup_path and fallback_path under
  // root_.
  setenv("ProgramData", program_data_.c_str(), 1);
  setenv("TMPDIR", temp_.c_str(), 1);
  // An empty rules array is written at once so the tools find a rules file before any answer is
  // given.
  rules_ = nlohmann::json::array();
  write_rules();
}

void StandInMachine::TearDown() {
  unsetenv("STAND_IN_MACHINE");
  // The error_code overload keeps a failed removal from throwing out of TearDown.
  unsetenv("WINDOWS_REGISTRY_DIR");
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void StandInMachine::answer(const std::string& tool, const std::string& match, const std::string& out, int exit,
                            const std::string& err) {
  // n is the new rule's index, so each rule gets its own files; for example, the third answer
  // writes out2.txt.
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

// Rules added later carry no sleep_ms.
void StandInMachine::answer_after(int ms) {
  for (auto& rule : rules_) rule["sleep_ms"] = ms;
  write_rules();
}

void StandInMachine::model(const nlohmann::json& state) {
  // machine.json is created empty first because locked opens it without O_CREAT. STAND_IN_MACHINE
  // is set only after the state is written.
  write_file(root_ / "machine.json", "");
  set_machine(state);
  setenv("STAND_IN_MACHINE", (root_ / "machine.json").c_str(), 1);
  fs::create_directories(root_ / "registry");
  setenv("WINDOWS_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
}

nlohmann::json StandInMachine::machine() const {
  std::string text;
  locked([&](int fd) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  });
  // parse throws on an empty or invalid file.
  return nlohmann::json::parse(text);
}

void StandInMachine::set_machine(const nlohmann::json& state) const {
  const std::string text = state.dump(2);
  locked([&](int fd) {
    // Truncate and write happen under one lock, so the tools never see a half-written state. A
    // failed ASSERT leaves only the lambda, and locked still closes the file.
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  });
}

std::vector<Call> StandInMachine::calls() const {
  std::vector<Call> out;
  std::ifstream in(root_ / "calls.log");
  std::string line;
  // A missing log yields no calls; at() throws if a line lacks tool or argv.
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    out.push_back({j.at("tool").get<std::string>(), j.at("argv").get<std::vector<std::string>>()});
  }
  return out;
}

void StandInMachine::locked(const std::function<void(int fd)>& use) const {
  int fd = ::open((root_ / "machine.json").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::flock(fd, LOCK_EX);
  // The lock is released when the descriptor is closed.
  use(fd);
  ::close(fd);
}

void StandInMachine::write_rules() { write_file(root_ / "answers" / "rules.json", rules_.dump(2)); }

Call powershell(const std::string& script) { return {"powershell", {"-NoProfile", "-Command", script}}; }

}  // namespace korvald::network::testing
