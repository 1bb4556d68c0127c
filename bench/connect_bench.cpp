// The tunnel manager's own cost of Connect (to connected) and Disconnect
// with the stand-in sing-box, and what 200 connect/disconnect cycles leave
// behind (child processes, descriptors, threads, resident memory).
//
// The fixed waits are set to zero (the delay before the traffic reader and
// the settle time after the engine is killed), so the figures are the
// service's work: config, engine start, Windows tool runs (stand-ins here),
// events and the clean-up. The log goes to a JSON file at info level, as in
// the service.
//
//   korvald_connect_bench [--iterations N]   (default 50)
//   korvald_connect_bench --cycles [N]       (default 200)
//
// Everything runs in a temporary machine: stand-in Windows tools, its own
// ProgramData and temporary folder. Needs root like the service.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "summary.h"
#include "dns/manager.h"
#include "tunnel/manager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::summarise;
using bench::Summary;
using namespace std::chrono_literals;
using namespace korvald;

// A complete sing-box configuration as the desktop program sends it.
tunnel::ServerConfig rawConfig() {
  tunnel::ServerConfig cfg;
  cfg.Protocol = "vless_reality";
  cfg.RawSingboxConfig = nlohmann::json{
      {"log", {{"level", "info"}}},
      {"inbounds", {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}}},
      {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}}}.dump();
  return cfg;
}

// The stand-in machine: own folders, stand-in tools; removed at the end.
struct Machine {
  fs::path root;
  Machine() {
    char pattern[] = "/tmp/korvald-connect-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    root = pattern;
    fs::create_directories(root / "ProgramData");
    fs::create_directories(root / "Temp");
    fs::create_directories(root / "own" / "openvpn");
    fs::create_symlink(fs::path(STAND_IN_DIR) / "openvpn", root / "own" / "openvpn" / "openvpn.exe");
    ::setenv("WINDOWS_TOOLS_DIR", STAND_IN_DIR, 1);
    ::setenv("STAND_IN_LOG", (root / "calls.log").c_str(), 1);
    ::setenv("STAND_IN_RULES", (root / "rules.json").c_str(), 1);
    std::ofstream(root / "rules.json") << "[]";
    ::setenv("ProgramData", (root / "ProgramData").c_str(), 1);
    ::setenv("TMPDIR", (root / "Temp").c_str(), 1);
    ::setenv("PLATFORM_EXECUTABLE_PATH", (root / "own" / "korvald.exe").c_str(), 1);
    ::unsetenv("STAND_IN_ENGINE");
  }
  ~Machine() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The tool-call log grows with every cycle; emptying it keeps its writes
  // from growing with the run.
  void truncateCallLog() const { std::ofstream(root / "calls.log", std::ios::trunc); }
};

double millisSince(Clock::time_point begun) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
}

size_t entriesIn(const char* folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

size_t childProcesses() {
  size_t n = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) {
        size_t from = line.find_first_not_of(" \t", 5);
        n += from != std::string::npos && line.substr(from) == self;
        break;
      }
    }
  }
  return n;
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Resources {
  size_t children, fds, threads;
  long rssKiB;
};

Resources resources() {
  return {childProcesses(), entriesIn("/proc/self/fd"), entriesIn("/proc/self/task"), residentKiB()};
}

void printResources(const char* when, const Resources& r) {
  std::printf("%-22s %9zu %9zu %9zu %12ld\n", when, r.children, r.fds, r.threads, r.rssKiB);
}

// Connect, then wait for the state the service reports as connected.
double connectMillis(tunnel::Manager& manager, const tunnel::ServerConfig& cfg) {
  auto begun = Clock::now();
  platform::Status status = manager.Connect(platform::CancelScope::make(), cfg);
  if (!status.ok()) {
    std::fprintf(stderr, "Connect failed: %s\n", status.error().message().c_str());
    std::exit(1);
  }
  while (manager.State() != tunnel::State::Connected) {
    if (millisSince(begun) > 10000) {
      std::fprintf(stderr, "not connected after 10 s\n");
      std::exit(1);
    }
    std::this_thread::yield();
  }
  return millisSince(begun);
}

double disconnectMillis(tunnel::Manager& manager) {
  auto begun = Clock::now();
  manager.Disconnect(platform::CancelScope::make());
  return millisSince(begun);
}

void printRow(const char* name, const Summary& s) {
  std::printf("%-12s %9.2f %9.2f %9.2f %9.2f %9.2f\n", name, s.min, s.p10, s.median, s.p90, s.max);
}

int positive(const char* text, const char* flag) {
  int n = std::atoi(text);
  if (n <= 0) {
    std::fprintf(stderr, "%s needs a positive number, not '%s'\n", flag, text);
    std::exit(2);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = 50, cycles = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) {
      iterations = positive(argv[++i], "--iterations");
    } else if (std::strcmp(argv[i], "--cycles") == 0) {
      cycles = i + 1 < argc && argv[i + 1][0] != '-' ? positive(argv[++i], "--cycles") : 200;
    } else {
      std::fprintf(stderr, "usage: %s [--iterations N] | --cycles [N]\n", argv[0]);
      return 2;
    }
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root, as the service\n");
    return 1;
  }

  Machine machine;
  logging::Logger log;
  log.set_sink(logging::json_sink(std::fopen((machine.root / "daemon.log").c_str(), "w"), true));
  log.set_level(logging::Level::Info);
  tunnel::Timings timings;
  timings.statsStartDelay = 0ms;
  timings.disconnectSettle = 0ms;
  auto manager = tunnel::Manager::NewManager(log.with_component("tunnel"), dns::NewManager(log.with_component("dns")),
                                             std::string(STAND_IN_DIR) + "/sing-box", timings);
  const tunnel::ServerConfig cfg = rawConfig();

  for (int i = 0; i < 3; ++i) {  // warm-up: first runs load the tools' pages
    connectMillis(*manager, cfg);
    disconnectMillis(*manager);
  }

  if (cycles > 0) {
    std::this_thread::sleep_for(500ms);
    Resources before = resources();
    for (int i = 0; i < cycles; ++i) {
      connectMillis(*manager, cfg);
      disconnectMillis(*manager);
      if (i % 20 == 0) machine.truncateCallLog();
    }
    Resources after = resources();
    std::this_thread::sleep_for(1s);
    Resources settled = resources();
    std::printf("%d connect/disconnect cycles, stand-in sing-box, waits 0 ms\n", cycles);
    std::printf("%-22s %9s %9s %9s %12s\n", "", "children", "fds", "threads", "VmRSS KiB");
    printResources("before", before);
    printResources("after", after);
    printResources("after + 1 s", settled);
  } else {
    std::vector<double> connects, disconnects;
    for (int i = 0; i < iterations; ++i) {
      connects.push_back(connectMillis(*manager, cfg));
      disconnects.push_back(disconnectMillis(*manager));
      machine.truncateCallLog();
    }
    std::printf("Connect (to connected) and Disconnect, %d iterations, stand-in sing-box,\n", iterations);
    std::printf("statsStartDelay = disconnectSettle = 0 ms; milliseconds\n");
    std::printf("%-12s %9s %9s %9s %9s %9s\n", "", "min", "p10", "median", "p90", "max");
    printRow("Connect", summarise(connects));
    printRow("Disconnect", summarise(disconnects));
  }
  manager.reset();
  return 0;
}
