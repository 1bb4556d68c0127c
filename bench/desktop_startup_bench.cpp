// Start-up of quillon-desktop to the main page's first paint, and its
// resident memory once idle, as whole-process figures.
//
//   desktop_startup_bench [--runs N] [--idle-seconds S]
//
// Runs the shell's test host: the program exactly as quillon-desktop builds
// it, plus the channel through which the bench asks the page for its paint
// timing. Each run starts it afresh on an own Xvfb, with HOME and the data
// folders in a temporary folder and the Windows tools from the stand-ins,
// inside a network namespace of its own (only loopback; needs root) so the
// page reaches nothing outside. Times are from the fork until the window
// "Aurelix" is mapped (seen on the display, polled every 10 ms) and until
// the page's first contentful paint (the page's own Paint Timing entry, on
// the wall clock). Memory is the sum of VmRSS over the program and its
// web-view helper processes after S idle seconds, and per process name.
// Prints one line per run and the medians.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib's macros would break the headers above.
#include "shell_session.h"

namespace {

namespace fs = std::filesystem;
using quillon::shell::testing::ChildProgram;
using quillon::shell::testing::Clock;
using quillon::shell::testing::XvfbDisplay;

// Answers the first contentful paint on the wall clock once the page has one.
constexpr const char* kPaintProbe =
    "eval main (function(){var p=performance.getEntriesByName('first-contentful-paint')[0];"
    "if(p&&window.__QUILLON__)window.__QUILLON__.invoke('test_report',"
    "{name:'paint',at:performance.timeOrigin+p.startTime});})()";

std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      auto name = entry.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      auto close_paren = text.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream fields(text.substr(close_paren + 2));
      char state;
      pid_t parent = 0;
      fields >> state >> parent;
      if (parent == tree[i]) tree.push_back(std::stoi(name));
    }
  }
  return tree;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::string command_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Run {
  double mapped_ms = -1, painted_ms = -1;
  long rss_total_kib = 0;
  std::map<std::string, long> rss_by_process;
};

Run run_once(XvfbDisplay& display, const std::string& host, int idle_seconds) {
  Run run;
  auto dir = fs::temp_directory_path() / ("quillon-startup-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  auto at = [&](const char* name) { return (dir / name).string(); };
  auto start = Clock::now();
  const double start_wall = wall_ms();
  ChildProgram program({host},
                       {"DISPLAY=" + display.name(), "HOME=" + at("home"), "LOCALAPPDATA=" + at("local"),
                        "XDG_DATA_HOME=" + at("data"), "XDG_CACHE_HOME=" + at("cache"),
                        "XDG_RUNTIME_DIR=" + dir.string(), "WINDOWS_TOOLS_DIR=" STAND_IN_DIR,
                        "STAND_IN_LOG=" + at("tools.log"), "WINDOWS_REGISTRY_DIR=" + at("registry")},
                       at("desktop.err"));
  auto elapsed_ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
  auto deadline = start + std::chrono::seconds(60);
  Window main = 0;
  while (Clock::now() < deadline && program.running() && run.mapped_ms < 0) {
    if (!main) main = display.find_window("Aurelix");
    if (main && display.map_state(main) == IsViewable) run.mapped_ms = elapsed_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (program.wait_for("READY", std::chrono::seconds(30))) {
    while (Clock::now() < deadline && run.painted_ms < 0) {
      program.send(kPaintProbe);
      auto line = program.wait_for("REPORT ", std::chrono::milliseconds(50));
      if (!line) continue;
      auto found = line->find("\"at\":");
      if (found != std::string::npos) run.painted_ms = std::stod(line->substr(found + 5)) - start_wall;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  for (pid_t pid : process_tree(program.pid())) {
    long rss = rss_kib(pid);
    run.rss_total_kib += rss;
    run.rss_by_process[command_name(pid)] += rss;
  }
  // The web view's helpers leave with the program.
  kill(program.pid(), SIGTERM);
  program.wait_exit(std::chrono::seconds(10));
  fs::remove_all(dir);
  return run;
}

template <class T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? T{} : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3, idle_seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--runs") runs = std::stoi(argv[i + 1]);
    if (flag == "--idle-seconds") idle_seconds = std::stoi(argv[i + 1]);
  }
  std::string why;
  if (!quillon::shell::testing::enter_own_network_namespace(why)) {
    std::fprintf(stderr, "needs a network namespace of its own: %s\n", why.c_str());
    return 2;
  }
  XvfbDisplay display;
  if (!display.display()) {
    std::fputs("Xvfb did not start\n", stderr);
    return 2;
  }
  std::vector<double> mapped, painted;
  std::vector<long> total;
  for (int i = 0; i < runs; ++i) {
    auto run = run_once(display, SHELL_TEST_HOST_PATH, idle_seconds);
    std::string parts;
    for (const auto& [name, rss] : run.rss_by_process) parts += " " + name + " " + std::to_string(rss);
    std::printf("run %d: window mapped %.0f ms, first contentful paint %.0f ms, idle RSS %ld KiB (KiB by process:%s)\n",
                i + 1, run.mapped_ms, run.painted_ms, run.rss_total_kib, parts.c_str());
    std::fflush(stdout);
    mapped.push_back(run.mapped_ms);
    painted.push_back(run.painted_ms);
    total.push_back(run.rss_total_kib);
  }
  std::printf("median: window mapped %.0f ms, first contentful paint %.0f ms, idle RSS %ld KiB\n", median(mapped),
              median(painted), median(total));
  return 0;
}
