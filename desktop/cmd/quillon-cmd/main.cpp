// quillon-cmd: calls the desktop program's commands by name with one JSON
// object of camelCase arguments, exactly as the page does.
//
//   quillon-cmd call NAME ['JSON']
//     Prints the JSON answer on stdout and exits 0, or prints the error
//     text on stderr and exits 1. Without JSON the arguments are {}.
//   quillon-cmd session
//     Reads one call per line, "NAME" or "NAME JSON", and answers each with
//     one line on stdout: {"ok":ANSWER} or {"error":"TEXT"}. Empty lines get
//     no answer. Ends at end of input, exit 0.
//
// The program is started as quillon-desktop starts it (managers, plugins,
// the dispatcher with all 29 commands) on the headless backend, without
// tray, widget and exit clean-up; each call comes from the main window's
// page and runs where the program runs it (inline or as a task).
#include <cstdio>
#include <iostream>
#include <string>

#include "framework/json_limits.h"
#include "headless_shell.h"
#include "records.h"

namespace {

using Json = nlohmann::json;
using quillon::shell::HeadlessShell;

std::unique_ptr<HeadlessShell> start_shell() {
  auto context = quillon::shell::make_app_context();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().message().c_str());
    std::exit(2);
  }
  quillon::shell::StartOptions options;
  options.desktop_hooks = false;
  auto shell = HeadlessShell::start(options, std::move(*context));
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().message().c_str());
    std::exit(2);
  }
  return std::move(*shell);
}

quillon::framework::Answer call(HeadlessShell& shell, const std::string& name, const std::string& args_text) {
  Json args = Json::object();
  if (args_text.find_first_not_of(" \t\r") != std::string::npos) {
    auto parsed = quillon::framework::parse_json(args_text);
    // "arguments are not valid JSON", "arguments are nested deeper than N levels"
    if (!parsed) return platform::Error("arguments are " + parsed.error().message());
    args = std::move(*parsed);
  }
  return shell.call(name, std::move(args));
}

int usage() {
  std::fputs("usage: quillon-cmd call NAME ['JSON']\n       quillon-cmd session\n", stderr);
  return 2;
}

int run_call(const std::string& name, const std::string& args) {
  auto shell = start_shell();
  auto answer = call(*shell, name, args);
  if (!answer) {
    std::fprintf(stderr, "%s\n", answer.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", quillon::commands::json_text(quillon::commands::Json(*answer)).c_str());
  return 0;
}

int run_session() {
  auto shell = start_shell();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    size_t end = line.find_first_of(" \t", start);
    std::string name = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string args = end == std::string::npos ? "" : line.substr(end);
    auto answer = call(*shell, name, args);
    Json reply = Json::object();
    if (answer) {
      reply["ok"] = *answer;
    } else {
      reply["error"] = answer.error().message();
    }
    std::cout << quillon::commands::json_text(quillon::commands::Json(reply)) << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "call" && (argc == 3 || argc == 4)) {
    return run_call(argv[2], argc == 4 ? argv[3] : "");
  }
  if (argc == 2 && std::string(argv[1]) == "session") return run_session();
  return usage();
}
