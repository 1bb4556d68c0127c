// Stand-in for the Windows tools (route, netsh, reg, ipconfig, taskkill,
// powershell, netstat, hostname, explorer, tap-windows). One program,
// installed under each tool's name; the name it was started under
// (basename of argv[0], a trailing ".exe" dropped) is the tool. It never
// changes the machine and never ends processes.
//
// STAND_IN_LOG=FILE   each run appends one line
//                     {"tool":"route","argv":["print","-4"]}
// STAND_IN_RULES=FILE a JSON array of rules, tried in order:
//                     {"tool": "route",          optional, else any tool
//                      "match": "^print",        ECMAScript regex searched in
//                                                the arguments joined by one
//                                                blank; absent matches all
//                      "stdout": "route.txt",    optional file, printed
//                      "stderr": "err.txt",      optional file, printed
//                      "exit": 1,                optional, default 0
//                      "sleep_ms": 500,          optional wait before answering
//                      "pass_on": true}          after the wait, answer as if
//                                                no rule had matched
//                     Relative file paths are taken from the rules file's
//                     folder. The first matching rule decides.
// WINDOWS_REGISTRY_DIR=DIR  when no rule matched, `reg add|query|delete`
//                     act on the platform's registry store in DIR
//                     (reg_tool.h), the one the programs read and write.
// STAND_IN_KERNEL=1   when no rule matched, route add|delete and netsh's
//                     interface route and dnsservers commands act on the
//                     kernel and resolver of the network namespace the tool
//                     runs in, never on this machine's (kernel_mode.h).
// STAND_IN_MACHINE=FILE  when no rule matched, powershell, route, netsh and
//                     ipconfig answer from and change the machine model in
//                     FILE (machine_model.h).
// Otherwise: `netsh winhttp show proxy` reports direct access, anything else
// gives no output and status 0.
// A rules file that cannot be used is reported on stderr with status 2.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel_mode.h"
#include "machine_model.h"
#include "platform/ascii.h"
#include "reg_tool.h"

namespace {

using nlohmann::json;

std::string tool_name(const char* argv0) {
  std::string name = std::filesystem::path(argv0).filename().string();
  if (name.size() >= 4) {
    if (platform::ascii_lower(std::string_view(name).substr(name.size() - 4)) == ".exe") name.resize(name.size() - 4);
  }
  return name;
}

void record(const char* log_path, const std::string& tool, const std::vector<std::string>& args) {
  nlohmann::ordered_json entry = {{"tool", tool}, {"argv", args}};
  std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  int fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line: with O_APPEND, lines of concurrent runs stay whole.
  [[maybe_unused]] ssize_t n = write(fd, line.data(), line.size());
  close(fd);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Applies the first matching rule; returns its exit status, or nothing
// when no rule matched.
std::optional<int> apply_rules(const std::filesystem::path& rules_path, const std::string& tool,
                               const std::string& joined) {
  json rules = json::parse(read_file(rules_path));
  if (!rules.is_array()) throw std::runtime_error("the rules file must hold an array");
  const std::filesystem::path base = rules_path.parent_path();
  auto resolve = [&](const json& rule, const char* key) {
    std::filesystem::path p = rule.at(key).get<std::string>();
    return p.is_relative() ? base / p : p;
  };
  for (const json& rule : rules) {
    if (rule.contains("tool") && rule.at("tool").get<std::string>() != tool) continue;
    if (rule.contains("match") &&
        !std::regex_search(joined, std::regex(rule.at("match").get<std::string>(), std::regex::ECMAScript))) {
      continue;
    }
    std::string out = rule.contains("stdout") ? read_file(resolve(rule, "stdout")) : "";
    std::string err = rule.contains("stderr") ? read_file(resolve(rule, "stderr")) : "";
    if (rule.contains("sleep_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(rule.at("sleep_ms").get<int>()));
    // A rule that only delays hands the run on to the model afterwards.
    if (rule.value("pass_on", false)) return std::nullopt;
    std::cout << out << std::flush;
    std::cerr << err << std::flush;
    return rule.value("exit", 0);
  }
  return std::nullopt;
}

// What a tool answers when no rule speaks for it.
int own_answer(const std::string& tool, const std::vector<std::string>& args) {
  if (tool == "netsh" && args == std::vector<std::string>{"winhttp", "show", "proxy"}) {
    std::cout << "\r\nCurrent WinHTTP proxy settings:\r\n\r\n    Direct access (no proxy server).\r\n\r\n";
    return 0;
  }
  if (const char* store = std::getenv("WINDOWS_REGISTRY_DIR"); tool == "reg" && store && *store) {
    return stand_ins::windows_tool::run_reg(args, std::cin, std::cout, std::cerr);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string tool = tool_name(argc > 0 ? argv[0] : "");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (const char* log = std::getenv("STAND_IN_LOG"); log && *log) record(log, tool, args);

  if (const char* rules = std::getenv("STAND_IN_RULES"); rules && *rules) {
    std::string joined;
    for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
    try {
      if (auto status = apply_rules(rules, tool, joined)) return *status;
    } catch (const std::exception& e) {
      std::cerr << "windows-tool stand-in: " << rules << ": " << e.what() << "\n";
      return 2;
    }
  }
  if (const char* kernel = std::getenv(stand_ins::windows_tool::kKernelModeVariable); kernel && std::string(kernel) == "1") {
    if (auto status = stand_ins::windows_tool::kernel_answer(tool, args)) return *status;
  }
  if (const char* machine = std::getenv("STAND_IN_MACHINE"); machine && *machine) {
    try {
      if (auto status = stand_ins::windows_tool::machine_answer(machine, tool, args)) return *status;
    } catch (const std::exception& e) {
      std::cerr << "windows-tool stand-in: " << machine << ": " << e.what() << "\n";
      return 2;
    }
  }
  return own_answer(tool, args);
}
