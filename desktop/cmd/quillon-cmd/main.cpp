// quillon-cmd: calls the desktop program's connection commands by name with
// one JSON object of camelCase arguments, exactly as the page does.
//
//   quillon-cmd call NAME ['JSON']
//     Prints the JSON answer on stdout and exits 0, or prints the error
//     text on stderr and exits 1. Without JSON the arguments are {}.
//   quillon-cmd session
//     Reads one call per line, "NAME" or "NAME JSON", and answers each with
//     one line on stdout: {"ok":ANSWER} or {"error":"TEXT"}. Empty lines get
//     no answer. Ends at end of input, exit 0.
//
// The managers are made as the program makes them at start-up: OvpnManager
// over the profiles folder (HOME/.quillon/profiles, else
// TEMP/quillon/profiles), then SingBoxManager (which clears a proxy left by
// a crashed run). Each call runs as a task on the runtime.
#include <cstdio>
#include <iostream>
#include <string>

#include "command_table.h"

namespace {

using quillon::commands::Json;

struct Harness {
  quillon::commands::OvpnManager ovpn{quillon::commands::default_profiles_dir()};
  quillon::commands::SingBoxManager singbox = quillon::commands::SingBoxManager::create();
  quillon::commands::Runtime& runtime = quillon::commands::Runtime::shared();

  platform::Result<Json> call(const std::string& name, const std::string& args_text) {
    Json args = Json::object();
    if (args_text.find_first_not_of(" \t\r") != std::string::npos) {
      args = Json::parse(args_text, nullptr, /*allow_exceptions=*/false);
      if (args.is_discarded()) return platform::Error("arguments are not valid JSON");
    }
    quillon::commands::CommandContext context{&singbox, &ovpn, &runtime};
    return runtime
        .spawn([&] { return quillon::commands::invoke(quillon::commands::connection_commands(), name, args, context); })
        .get();
  }
};

int usage() {
  std::fputs("usage: quillon-cmd call NAME ['JSON']\n       quillon-cmd session\n", stderr);
  return 2;
}

int run_call(const std::string& name, const std::string& args) {
  Harness harness;
  auto answer = harness.call(name, args);
  if (!answer) {
    std::fprintf(stderr, "%s\n", answer.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", quillon::commands::json_text(*answer).c_str());
  return 0;
}

int run_session() {
  Harness harness;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    size_t end = line.find_first_of(" \t", start);
    std::string name = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string args = end == std::string::npos ? "" : line.substr(end);
    auto answer = harness.call(name, args);
    Json reply = Json::object();
    if (answer) {
      reply["ok"] = *answer;
    } else {
      reply["error"] = answer.error().message();
    }
    std::cout << quillon::commands::json_text(reply) << std::endl;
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
