// Stand-in for the sing-box engine: "run -c FILE" and "check -c FILE". It
// opens no tunnel and changes no route; all it does on the network is serve
// the controller's traffic stream on the loopback port the configuration
// names (experimental.clash_api.external_controller). Its behaviour comes
// from the configuration's top-level object "stand_in" over the JSON object
// in STAND_IN_ENGINE (see README.md).
#include <signal.h>
#include <strings.h>

#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "event_loop.h"
#include "stand_in_setup.h"
#include "singbox/traffic_server.h"

namespace stand_ins::engine::singbox {
namespace {

using nlohmann::ordered_json;

const Clock::time_point kStarted = Clock::now();

// The engine's own log form: level, seconds since start, message.
std::string log_line(const char* level, const std::string& message) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - kStarted).count();
  char uptime[16];
  std::snprintf(uptime, sizeof uptime, "%04lld", static_cast<long long>(seconds));
  return std::string(level) + "[" + uptime + "] " + message + "\n";
}

void log_out(const std::string& message) { std::cout << log_line("INFO", message) << std::flush; }
void log_err(const char* level, const std::string& message) { std::cerr << log_line(level, message) << std::flush; }

struct CommandLine {
  std::string command;
  std::string config_path = "config.json";
};

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  int configs = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw Fatal(1, "Error: flag needs an argument: " + arg);
      return args[++i];
    };
    if (arg == "-c" || arg == "--config") {
      line.config_path = value();
      ++configs;
    } else if (arg.rfind("--config=", 0) == 0) {
      line.config_path = arg.substr(9);
      ++configs;
    } else if (arg == "-D" || arg == "--directory") {
      value();
    } else if (arg == "--disable-color") {
    } else if (!arg.empty() && arg[0] == '-') {
      throw Fatal(1, "Error: unknown flag: " + arg);
    } else if (line.command.empty()) {
      line.command = arg;
    } else {
      throw Fatal(1, "Error: unexpected argument: " + arg);
    }
  }
  if (configs > 1) throw Fatal(1, "stand-in: only one -c is supported");
  if (line.command.empty()) throw Fatal(1, "Usage: sing-box run|check|version [-c FILE]");
  return line;
}

// The engine matches member names in any letter case, the last match in
// the file winning; so does this lookup.
const ordered_json* member(const ordered_json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const ordered_json* found = nullptr;
  for (const auto& [key, value] : object.items()) {
    if (strcasecmp(key.c_str(), name) == 0) found = &value;
  }
  return found;
}

struct Controller {
  uint16_t port = 0;
  std::string secret;
};

// The controller address and secret; none when the configuration has no
// controller. Only a loopback address is served.
std::optional<Controller> read_controller(const ordered_json& config) {
  const ordered_json* experimental = member(config, "experimental");
  const ordered_json* clash = experimental ? member(*experimental, "clash_api") : nullptr;
  const ordered_json* address = clash ? member(*clash, "external_controller") : nullptr;
  if (!address || !address->is_string() || address->get<std::string>().empty()) return std::nullopt;
  const std::string text = address->get<std::string>();
  const size_t colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
  if (!is_loopback_host(host)) {
    throw Fatal(1, "stand-in: refusing controller address " + text + ": only 127.0.0.1 is served");
  }
  Controller controller;
  try {
    size_t used = 0;
    const int port = std::stoi(text.substr(colon + 1), &used);
    if (used != text.size() - colon - 1 || port <= 0 || port > 65535) throw std::out_of_range("port");
    controller.port = static_cast<uint16_t>(port);
  } catch (const std::exception&) {
    throw Fatal(1, "start service: start clash api server: invalid address " + text);
  }
  if (const ordered_json* secret = member(*clash, "secret"); secret && secret->is_string()) {
    controller.secret = secret->get<std::string>();
  }
  return controller;
}

ordered_json read_config(const std::string& path) {
  auto text = read_file(path);
  if (!text) throw Fatal(1, log_line("FATAL", "read config at " + path + ": cannot read the file"));
  ordered_json config = ordered_json::parse(*text, nullptr, false);
  if (!config.is_object()) {
    throw Fatal(1, log_line("FATAL", "decode config at " + path + ": not a JSON object"));
  }
  return config;
}

// The settings: the top-level "stand_in" object, or, in a configuration
// that went through the service (which keeps only what a client needs), the
// text after "stand-in:" in an outbound's tag.
nlohmann::json own_settings(const ordered_json& config) {
  if (const ordered_json* own = member(config, "stand_in")) return nlohmann::json::parse(own->dump());
  const ordered_json* outbounds = member(config, "outbounds");
  if (!outbounds || !outbounds->is_array()) return nlohmann::json();
  for (const ordered_json& o : *outbounds) {
    const ordered_json* tag = o.is_object() ? member(o, "tag") : nullptr;
    if (!tag || !tag->is_string()) continue;
    const std::string text = tag->get<std::string>();
    if (text.rfind("stand-in:", 0) == 0) return nlohmann::json::parse(text.substr(9), nullptr, false);
  }
  return nlohmann::json();
}

int run(const CommandLine& line, const std::vector<std::string>& argv) {
  const ordered_json config = read_config(line.config_path);
  const nlohmann::json behaviour = behaviour_settings(own_settings(config));
  write_side_files(behaviour, argv);

  const auto controller = setting<bool>(behaviour, "no_controller", false) ? std::nullopt : read_controller(config);
  log_out("sing-box started (stand-in), controller " +
          (controller ? "127.0.0.1:" + std::to_string(controller->port) : std::string("off")));
  log_err("WARN", "stand-in engine: no tunnel and no routes, only the loopback controller");
  if (auto status = immediate_exit_status(behaviour)) {
    log_err("FATAL", "stand-in: exiting with status " + std::to_string(*status));
    return *status;
  }

  EventLoop loop;
  TrafficSettings traffic;
  traffic.up = setting<uint64_t>(behaviour, "up", traffic.up);
  traffic.down = setting<uint64_t>(behaviour, "down", traffic.down);
  traffic.junk_lines = setting<bool>(behaviour, "junk_lines", false);
  traffic.close_after_lines = setting<int64_t>(behaviour, "close_after_lines", 0);
  if (controller) traffic.secret = controller->secret;
  // Another program's controller in the engine's place: it knows no secret
  // of the service's, so it refuses every request the service sends.
  if (setting<bool>(behaviour, "foreign_controller", false)) traffic.secret = "not the service's";
  traffic.delay_file = setting<std::string>(behaviour, "delay_file", "");
  TrafficServer server(loop, traffic);

  std::optional<Fatal> failure;
  if (controller) {
    loop.after(Millis(setting<int64_t>(behaviour, "start_delay_ms", 0)), [&] {
      try {
        server.listen(controller->port);
        log_out("clash api listening on 127.0.0.1:" + std::to_string(controller->port));
      } catch (const Fatal& f) {
        failure = f;
        loop.stop(f.status);
      }
    });
  }
  const bool log_lines = setting<bool>(behaviour, "log_lines", false);
  loop.every(Millis(setting<int64_t>(behaviour, "interval_ms", 1000)), [&] {
    server.tick();
    if (log_lines) log_out("traffic up=" + std::to_string(traffic.up) + " down=" + std::to_string(traffic.down));
  });
  if (const auto after = setting<int64_t>(behaviour, "exit_after_ms", 0); after > 0) {
    const int status = setting<int>(behaviour, "exit_status", 0);
    loop.after(Millis(after), [&loop, status] {
      log_err("FATAL", "stand-in: exiting with status " + std::to_string(status));
      loop.stop(status);
    });
  }
  const bool ignore_stop = setting<bool>(behaviour, "ignore_stop", false);
  loop.on_signal([&loop, ignore_stop](int signal) {
    const std::string name = signal == SIGINT ? "SIGINT" : "SIGTERM";
    if (ignore_stop) return log_out("received " + name + ", ignoring it");
    log_out("received " + name + ", sing-box closed");
    loop.stop(0);
  });
  const int status = loop.run();
  if (failure) throw Fatal(failure->status, log_line("FATAL", failure->what()));
  return status;
}

}  // namespace
}  // namespace stand_ins::engine::singbox

int main(int argc, char** argv) {
  using namespace stand_ins::engine;
  using namespace stand_ins::engine::singbox;
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    const CommandLine line = parse_command_line(args);
    if (line.command == "version") {
      std::cout << "sing-box version 1.11.0-stand-in\n";
      return 0;
    }
    if (line.command == "check") {
      read_config(line.config_path);
      return 0;
    }
    if (line.command != "run") throw Fatal(1, "Error: unknown command \"" + line.command + "\" for \"sing-box\"");
    return run(line, std::vector<std::string>(argv, argv + argc));
  } catch (const Fatal& f) {
    std::string message = f.what();
    std::cerr << message << (message.empty() || message.back() != '\n' ? "\n" : "") << std::flush;
    return f.status;
  }
}
