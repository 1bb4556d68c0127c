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
// --vpn0: Connect with a structured VLESS request and the real sing-box, up
// to vpn0 being up, against the same engine started by hand with the file
// the service wrote, run after run. The tool runs (stand-ins here, each a
// process start on Windows) are timed apart and counted per Connect and
// Disconnect; the service's own share is the time no tool ran. This mode
// runs in a network namespace of its own (loopback and a veth pair as the
// default link), so the engine's routes never touch the machine's. The
// service's own timings.
//
//   korvald_connect_bench [--iterations N]   (default 50)
//   korvald_connect_bench --cycles [N]       (default 200)
//   korvald_connect_bench --vpn0 [N]         (default 10)
//
// Everything runs in a temporary machine: stand-in Windows tools, its own
// ProgramData and temporary folder. Needs root like the service.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include "tool_runs.h"
#include "dns/manager.h"
#include "tunnel/manager.h"
#include "tunnel/singbox/singbox_config.h"
#include "tunnel/testing/manager_test_support.h"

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

// A structured VLESS request as a client without a WireGuard message sends
// it: no address, no MTU. The server is never reached; vpn0 comes up anyway.
tunnel::ServerConfig vlessRequest() {
  tunnel::ServerConfig cfg;
  cfg.Protocol = "vless_reality";
  cfg.ServerAddress = "198.18.0.1";
  cfg.ServerPort = 443;
  cfg.UUID = "e7034532-b7c5-4e65-8e26-5d540e704881";
  cfg.ServerName = "reality.test";
  cfg.RealityPublicKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";
  cfg.ShortID = "0123456789abcdef";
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
  return {tunnel::testing::childProcesses().size(), tunnel::testing::entriesIn("/proc/self/fd"),
          tunnel::testing::entriesIn("/proc/self/task"), residentKiB()};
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

// Whether vpn0 exists and is up, in this process's network namespace.
bool vpn0Up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, "vpn0", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP);
  if (fd >= 0) ::close(fd);
  return up;
}

bool vpn0Exists() { return ::if_nametoindex("vpn0") != 0; }

// Waits (polling every 0.2 ms) until `done`; false after 20 s.
template <typename F>
bool waitFor(F done) {
  auto begun = Clock::now();
  while (!done()) {
    if (millisSince(begun) > 20000) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// A network namespace of this process's own with loopback and a veth
// default link; before any thread starts.
void ownNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET)");
    std::exit(1);
  }
  for (const char* cmd : {"/usr/sbin/ip link set lo up", "/usr/sbin/ip link add d0 type veth peer name d1",
                          "/usr/sbin/ip link set d1 up", "/usr/sbin/ip addr add 198.18.0.2/24 dev d0",
                          "/usr/sbin/ip link set d0 up", "/usr/sbin/ip route add default via 198.18.0.1"}) {
    if (std::system(cmd) != 0) {
      std::fprintf(stderr, "%s failed\n", cmd);
      std::exit(1);
    }
  }
}

// The engine by hand: start to vpn0 up in ms, then stopped and vpn0 gone.
double engineByHand(const std::string& config, const fs::path& logFile) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  std::string engine = ENGINE_PATH;
  const char* argv[] = {engine.c_str(), "run", "-c", config.c_str(), nullptr};
  pid_t pid = 0;
  auto begun = Clock::now();
  if (posix_spawn(&pid, engine.c_str(), &files, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    std::perror("posix_spawn sing-box");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&files);
  bool up = waitFor(vpn0Up);
  double ms = millisSince(begun);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  if (!up || !waitFor([] { return !vpn0Exists(); })) {
    std::fprintf(stderr, "the engine by hand: vpn0 %s; see %s\n", up ? "stayed" : "never came up", logFile.c_str());
    std::exit(1);
  }
  return ms;
}

std::string toolList(const std::vector<bench::ToolRun>& runs) {
  std::string out;
  for (const auto& r : runs) out += (out.empty() ? "" : " ") + r.tool;
  return out;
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

// Connect to vpn0 up with the real engine against the engine by hand.
int vpn0Runs(const Machine& machine, const logging::Logger& log, int runs) {
  if (::access(ENGINE_PATH, X_OK) != 0) {
    std::fprintf(stderr, "%s missing: run scripts/install-singbox.sh\n", ENGINE_PATH);
    return 1;
  }
  auto manager = tunnel::Manager::NewManager(log.with_component("tunnel"), dns::NewManager(log.with_component("dns")),
                                             ENGINE_PATH, std::make_shared<platform::reach::RecordingGuard>());
  const tunnel::ServerConfig cfg = vlessRequest();
  const std::string copy = (machine.root / "by-hand.json").string();
  std::vector<double> whole, tools, own, byHand, ratio, disconnects;
  std::vector<bench::ToolRun> connectTools, disconnectTools;
  for (int i = 0; i < runs + 1; ++i) {  // the first run warms up the pages of both
    bench::takeToolRuns();
    auto begun = Clock::now();
    platform::Status status = manager->Connect(platform::CancelScope::make(), cfg);
    if (!status.ok() || !waitFor(vpn0Up)) {
      std::fprintf(stderr, "Connect: %s\n", status.ok() ? "vpn0 never came up" : status.error().message().c_str());
      return 1;
    }
    auto up = Clock::now();
    double ms = std::chrono::duration<double, std::milli>(up - begun).count();
    if (i == 0) fs::copy_file(tunnel::singbox::singboxConfigPath(), copy, fs::copy_options::overwrite_existing);
    connectTools = bench::takeToolRuns();
    double toolMs = bench::toolMillis(connectTools, begun, up);
    disconnects.push_back(disconnectMillis(*manager));
    disconnectTools = bench::takeToolRuns();
    if (!waitFor([] { return !vpn0Exists(); })) {
      std::fprintf(stderr, "vpn0 stayed after Disconnect\n");
      return 1;
    }
    machine.truncateCallLog();
    double hand = engineByHand(copy, machine.root / "by-hand.log");
    if (i == 0) {
      disconnects.clear();
      continue;
    }
    whole.push_back(ms);
    tools.push_back(toolMs);
    own.push_back(ms - toolMs);
    byHand.push_back(hand);
    ratio.push_back((ms - toolMs) / hand);
  }
  manager.reset();
  std::printf("Connect to vpn0 up: real sing-box, structured VLESS request, %d runs; milliseconds\n", runs);
  std::printf("%-34s %9s %9s %9s %9s %9s\n", "", "min", "p10", "median", "p90", "max");
  auto row = [](const char* name, const std::vector<double>& v) {
    Summary s = summarise(v);
    std::printf("%-34s %9.2f %9.2f %9.2f %9.2f %9.2f\n", name, s.min, s.p10, s.median, s.p90, s.max);
  };
  row("service: Connect to vpn0 up", whole);
  row("  of it tool runs (stand-ins)", tools);
  row("  the service's own share", own);
  row("engine by hand: start to vpn0 up", byHand);
  row("own share / engine by hand", ratio);
  row("Disconnect (the service's waits)", disconnects);
  std::printf("tool processes per Connect: %zu (%s)\n", connectTools.size(), toolList(connectTools).c_str());
  std::printf("tool processes per Disconnect: %zu (%s)\n", disconnectTools.size(), toolList(disconnectTools).c_str());
  return 0;
}

int main(int argc, char** argv) {
  int iterations = 50, cycles = 0, vpn0 = 0;
  auto count = [&](int& i, int fallback, const char* flag) {
    return i + 1 < argc && argv[i + 1][0] != '-' ? positive(argv[++i], flag) : fallback;
  };
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) {
      iterations = positive(argv[++i], "--iterations");
    } else if (std::strcmp(argv[i], "--cycles") == 0) {
      cycles = count(i, 200, "--cycles");
    } else if (std::strcmp(argv[i], "--vpn0") == 0) {
      vpn0 = count(i, 10, "--vpn0");
    } else {
      std::fprintf(stderr, "usage: %s [--iterations N] | --cycles [N] | --vpn0 [N]\n", argv[0]);
      return 2;
    }
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root, as the service\n");
    return 1;
  }
  if (vpn0 > 0) ownNetwork();

  Machine machine;
  logging::Logger log;
  log.set_sink(logging::json_sink(std::fopen((machine.root / "daemon.log").c_str(), "w"), true));
  log.set_level(logging::Level::Info);
  if (vpn0 > 0) return vpn0Runs(machine, log, vpn0);
  tunnel::Timings timings;
  timings.statsStartDelay = 0ms;
  timings.disconnectSettle = 0ms;
  auto manager = tunnel::Manager::NewManager(log.with_component("tunnel"), dns::NewManager(log.with_component("dns")),
                                             std::string(STAND_IN_DIR) + "/sing-box",
                                             std::make_shared<platform::reach::RecordingGuard>(), timings);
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
