// The cost of one GetStatus call: korvald (the real program, in console mode
// with the stand-in Windows tools and a data folder of its own) against a
// trivial gRPC server of the same contract started by this benchmark in a
// process of its own. A fresh channel per call (what the desktop program
// does) and one reused channel; the servers alternate call by call, which
// of them goes first changing every round, so both see the same machine.
// Each run gives one median per server and kind; the
// figures printed are the min/median/max over the runs.
//
// With --concurrency: 1, 16, 64 and 256 clients at once, on at most 16
// reused connections to either server, each calling one after another for
// SECONDS against each server; the clients switch server every second, so
// both see the same machine. p50/p99 latency and calls per second.
//
//   sudo build/bench/korvald_getstatus_bench [CALLS] [RUNS]   (default 300
//                    calls per run, 5 runs; root: korvald admits the administrator)
//   sudo build/bench/korvald_getstatus_bench --concurrency [SECONDS] [RUNS]
//                    (default 20 s per server and client count, 1 run)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "daemon/proto/daemon.grpc.pb.h"
#include "summary.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace korvald;

// The anchor: the contract's GetStatus with a reply of the same shape as an
// idle korvald's, and nothing else.
class TrivialService final : public Korvald::Service {
 public:
  grpc::Status GetStatus(grpc::ServerContext*, const StatusRequest*, StatusResponse* reply) override {
    reply->set_state(CONNECTION_STATE_DISCONNECTED);
    reply->mutable_traffic();
    return grpc::Status::OK;
  }
};

// Runs the anchor server in a child process (forked before this process
// touches gRPC); answers its port and pid.
std::pair<int, pid_t> startAnchor() {
  int report[2];
  if (pipe(report) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    TrivialService service;
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    if (write(report[1], &port, sizeof port) != sizeof port) _exit(1);
    server->Wait();
    _exit(0);
  }
  close(report[1]);
  int port = 0;
  if (read(report[0], &port, sizeof port) != sizeof port || port == 0) {
    std::fprintf(stderr, "the anchor server did not start\n");
    std::exit(1);
  }
  close(report[0]);
  return {port, pid};
}

int freePort() {
  // Bound and released at once; korvald takes it right after.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::exit(1);
  }
  ::close(fd);
  return ntohs(sa.sin_port);
}

// korvald in console mode on `port`, its data under `dir`.
pid_t startKorvald(const std::filesystem::path& dir, int port) {
  std::filesystem::create_directories(dir / "ProgramData" / "korvald");
  std::filesystem::create_directories(dir / "tmp");
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ProgramData", (dir / "ProgramData").c_str(), 1);
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    setenv("WINDOWS_TOOLS_DIR", STAND_IN_DIR, 1);
    setenv("STAND_IN_LOG", (dir / "windows-tools.log").c_str(), 1);
    std::string socket = "127.0.0.1:" + std::to_string(port);
    freopen("/dev/null", "r", stdin);
    freopen((dir / "stderr.txt").c_str(), "w", stderr);
    freopen((dir / "stdout.txt").c_str(), "w", stdout);
    execl(KORVALD_PATH, KORVALD_PATH, "-interactive", "-socket", socket.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

std::shared_ptr<grpc::Channel> newChannel(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Each fresh channel gets a connection of its own, as a new client would.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

bool call(const std::shared_ptr<grpc::Channel>& channel, std::string* error = nullptr) {
  auto stub = Korvald::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  StatusResponse reply;
  grpc::Status status = stub->GetStatus(&ctx, StatusRequest(), &reply);
  if (!status.ok() && error) *error = status.error_message();
  return status.ok();
}

double callMicros(const std::shared_ptr<grpc::Channel>& channel) {
  auto begun = Clock::now();
  std::string error;
  if (!call(channel, &error)) {
    std::fprintf(stderr, "GetStatus failed: %s\n", error.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - begun).count();
}

double median(std::vector<double> v) { return bench::summarise(std::move(v)).median; }

struct Spread {
  double min, median, max;
};
Spread spread(std::vector<double> v) {
  bench::Summary s = bench::summarise(std::move(v));
  return {s.min, s.median, s.max};
}

// The load average over 1, 5 and 15 minutes and the cores this process may
// run on, as one line.
std::string machineLoad() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  cpu_set_t cpus;
  int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  char line[96];
  std::snprintf(line, sizeof line, "load average %.2f %.2f %.2f, %d cores", one, five, fifteen, cores);
  return line;
}

void printRow(const char* name, const std::vector<double>& v, const char* format) {
  Spread s = spread(v);
  std::printf("%-32s ", name);
  std::printf(format, s.min);
  std::printf(" ");
  std::printf(format, s.median);
  std::printf(" ");
  std::printf(format, s.max);
  std::printf("\n");
}

// Fresh and reused connections, the four kinds call by call.
void singleCalls(const std::string& ours, const std::string& anchor, int calls, int runs) {
  auto oursKept = newChannel(ours), anchorKept = newChannel(anchor);
  for (int i = 0; i < 50; ++i) {  // warm-up of every kind
    callMicros(newChannel(ours));
    callMicros(newChannel(anchor));
    callMicros(oursKept);
    callMicros(anchorKept);
  }
  // Per run: medians of korvald and the anchor, fresh and reused.
  std::vector<double> oursFresh, anchorFresh, oursReused, anchorReused, ratioFresh, ratioReused;
  for (int r = 0; r < runs; ++r) {
    std::vector<double> of, af, ok, ak;
    for (int i = 0; i < calls; ++i) {
      // A call right after a fresh connection's pays for that connection's
      // end in the client and in its server: the server that goes first
      // changes every round, so neither always comes second.
      if (i % 2 == 0) {
        of.push_back(callMicros(newChannel(ours)));
        af.push_back(callMicros(newChannel(anchor)));
        ok.push_back(callMicros(oursKept));
        ak.push_back(callMicros(anchorKept));
      } else {
        af.push_back(callMicros(newChannel(anchor)));
        of.push_back(callMicros(newChannel(ours)));
        ak.push_back(callMicros(anchorKept));
        ok.push_back(callMicros(oursKept));
      }
    }
    oursFresh.push_back(median(of));
    anchorFresh.push_back(median(af));
    oursReused.push_back(median(ok));
    anchorReused.push_back(median(ak));
    ratioFresh.push_back(oursFresh.back() / anchorFresh.back());
    ratioReused.push_back(oursReused.back() / anchorReused.back());
  }

  std::printf("GetStatus, %d runs of %d calls each; per run the median, microseconds; min/median/max over runs\n",
              runs, calls);
  std::printf("%-32s %10s %10s %10s\n", "", "min", "median", "max");
  printRow("fresh connection: korvald", oursFresh, "%10.0f");
  printRow("fresh connection: anchor", anchorFresh, "%10.0f");
  printRow("fresh connection: ratio", ratioFresh, "%10.2f");
  printRow("reused connection: korvald", oursReused, "%10.0f");
  printRow("reused connection: anchor", anchorReused, "%10.0f");
  printRow("reused connection: ratio", ratioReused, "%10.2f");
  std::printf("goals: fresh ratio at most 1.20, reused ratio at most 1.50\n");
}

// What one server answered while the clients called it.
struct Served {
  std::vector<double> micros;  // every call's time
  long failed = 0;
  std::string firstError;  // the first failed call's status text
  double seconds = 0;      // how long the clients called this server
};

// The most connections the clients share: the service admits at most 32
// connections of one account (the administrator's too), so 64 and 256
// clients with a connection each would be refused; gRPC multiplexes the
// calls of the clients that share one.
constexpr int kMostConnections = 16;

// `clients` threads calling the server `target` names until `stop`, one call
// after another; korvald is 0, the anchor 1. Client c calls on connection
// c % kMostConnections to either server, each reused.
std::pair<Served, Served> concurrentCalls(const std::string& ours, const std::string& anchor, int clients,
                                          int seconds) {
  std::atomic<int> target{0}, ready{0};
  std::atomic<bool> stop{false};
  std::vector<std::array<std::shared_ptr<grpc::Channel>, 2>> connections;
  for (int c = 0; c < std::min(clients, kMostConnections); ++c) {
    connections.push_back({newChannel(ours), newChannel(anchor)});
    for (auto& channel : connections.back()) call(channel);  // each connection made before the clock starts
  }
  std::vector<Served> perClient(2 * static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto& channels = connections[static_cast<size_t>(c) % connections.size()];
      ++ready;
      while (!stop.load()) {
        int t = target.load();
        Served& served = perClient[2 * static_cast<size_t>(c) + static_cast<size_t>(t)];
        auto begun = Clock::now();
        std::string error;
        if (call(channels[static_cast<size_t>(t)], &error)) {
          served.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
        } else if (served.failed++ == 0) {
          served.firstError = error;
        }
      }
    });
  }
  while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  double active[2] = {0, 0};
  for (int slice = 0; slice < 2 * seconds; ++slice) {
    int t = slice % 2;
    target.store(t);
    auto begun = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    active[t] += std::chrono::duration<double>(Clock::now() - begun).count();
  }
  stop.store(true);
  for (auto& thread : threads) thread.join();
  std::pair<Served, Served> out;
  Served* both[2] = {&out.first, &out.second};
  for (size_t i = 0; i < perClient.size(); ++i) {
    Served& to = *both[i % 2];
    to.micros.insert(to.micros.end(), perClient[i].micros.begin(), perClient[i].micros.end());
    to.failed += perClient[i].failed;
    if (to.firstError.empty()) to.firstError = perClient[i].firstError;
  }
  out.first.seconds = active[0];
  out.second.seconds = active[1];
  return out;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

void concurrency(const std::string& ours, const std::string& anchor, int seconds, int runs) {
  std::printf("GetStatus from concurrent clients, each calling one call after another on reused connections "
              "(at most %d, shared): %d s against each server per client count, %d run(s); latency "
              "microseconds; per run, then min/median/max over runs\n",
              kMostConnections, seconds, runs);
  std::printf("%8s %4s | %9s %9s %9s %6s | %9s %9s %9s %6s | %6s %6s %6s\n", "clients", "run", "korvald p50",
              "p99", "calls/s", "failed", "anchor p50", "p99", "calls/s", "failed", "p50 ×", "p99 ×", "rate ×");
  for (int clients : {1, 16, 64, 256}) {
    std::vector<double> ratio50, ratio99, ratioRate;
    for (int r = 0; r < runs; ++r) {
      auto [k, a] = concurrentCalls(ours, anchor, clients, seconds);
      double k50 = percentile(k.micros, 0.5), k99 = percentile(k.micros, 0.99);
      double a50 = percentile(a.micros, 0.5), a99 = percentile(a.micros, 0.99);
      double kRate = static_cast<double>(k.micros.size()) / k.seconds;
      double aRate = static_cast<double>(a.micros.size()) / a.seconds;
      ratio50.push_back(a50 > 0 ? k50 / a50 : 0);
      ratio99.push_back(a99 > 0 ? k99 / a99 : 0);
      ratioRate.push_back(aRate > 0 ? kRate / aRate : 0);
      std::printf("%8d %4d | %11.0f %9.0f %9.0f %6ld | %10.0f %9.0f %9.0f %6ld | %6.2f %6.2f %6.2f\n", clients,
                  r + 1, k50, k99, kRate, k.failed, a50, a99, aRate, a.failed, ratio50.back(), ratio99.back(),
                  ratioRate.back());
      for (const Served* served : {&k, &a}) {
        if (served->failed) {
          std::printf("%8s first failure (%s): %s\n", "", served == &k ? "korvald" : "anchor",
                      served->firstError.c_str());
        }
      }
      std::fflush(stdout);
    }
    if (runs > 1) {
      Spread s50 = spread(ratio50), s99 = spread(ratio99), sRate = spread(ratioRate);
      std::printf("%8d  all: ratio korvald/anchor p50 %.2f (%.2f-%.2f), p99 %.2f (%.2f-%.2f), calls/s %.2f "
                  "(%.2f-%.2f)\n",
                  clients, s50.median, s50.min, s50.max, s99.median, s99.min, s99.max, sRate.median, sRate.min,
                  sRate.max);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root: korvald admits only the administrator\n");
    return 1;
  }
  const bool concurrent = argc > 1 && std::string(argv[1]) == "--concurrency";
  const int first = concurrent ? 2 : 1;
  const int calls = argc > first ? std::max(concurrent ? 1 : 20, std::atoi(argv[first])) : (concurrent ? 20 : 300);
  const int runs = argc > first + 1 ? std::max(concurrent ? 1 : 5, std::atoi(argv[first + 1])) : (concurrent ? 1 : 5);

  auto [anchorPort, anchorPid] = startAnchor();
  char pattern[] = "/tmp/korvald-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::filesystem::path dir = pattern;
  const int port = freePort();
  pid_t korvald = startKorvald(dir, port);

  const std::string ours = "127.0.0.1:" + std::to_string(port);
  const std::string anchor = "127.0.0.1:" + std::to_string(anchorPort);
  auto cleanup = [&] {
    kill(korvald, SIGTERM);
    kill(anchorPid, SIGKILL);
    waitpid(korvald, nullptr, 0);
    waitpid(anchorPid, nullptr, 0);
    std::filesystem::remove_all(dir);
  };
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = call(newChannel(ours));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
    std::fprintf(stderr, "korvald did not answer (see %s/stderr.txt)\n", dir.c_str());
    cleanup();
    return 1;
  }

  std::printf("start: %s\n", machineLoad().c_str());
  if (concurrent) {
    concurrency(ours, anchor, calls, runs);
  } else {
    singleCalls(ours, anchor, calls, runs);
  }
  std::printf("end: %s\n", machineLoad().c_str());
  cleanup();
  return 0;
}
