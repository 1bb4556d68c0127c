// The cost of one GetStatus call: korvald (the real program, in console mode
// with the stand-in Windows tools and a data folder of its own) against a
// trivial gRPC server of the same contract started by this benchmark in a
// process of its own. A fresh channel per call (what the desktop program
// does) and one reused channel; the servers alternate call by call so both
// see the same machine. Each run gives one median per server and kind; the
// figures printed are the min/median/max over the runs.
//
//   sudo build/bench/korvald_getstatus_bench [CALLS] [RUNS]   (default 300
//                    calls per run, 5 runs; root: korvald admits the administrator)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root: korvald admits only the administrator\n");
    return 1;
  }
  const int calls = argc > 1 ? std::max(20, std::atoi(argv[1])) : 300;
  const int runs = argc > 2 ? std::max(5, std::atoi(argv[2])) : 5;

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
      of.push_back(callMicros(newChannel(ours)));
      af.push_back(callMicros(newChannel(anchor)));
      ok.push_back(callMicros(oursKept));
      ak.push_back(callMicros(anchorKept));
    }
    oursFresh.push_back(median(of));
    anchorFresh.push_back(median(af));
    oursReused.push_back(median(ok));
    anchorReused.push_back(median(ak));
    ratioFresh.push_back(oursFresh.back() / anchorFresh.back());
    ratioReused.push_back(oursReused.back() / anchorReused.back());
  }
  oursKept.reset();
  anchorKept.reset();
  cleanup();

  std::printf("GetStatus, %d runs of %d calls each; per run the median, microseconds; min/median/max over runs\n",
              runs, calls);
  std::printf("%-32s %10s %10s %10s\n", "", "min", "median", "max");
  auto row = [](const char* name, const std::vector<double>& v, const char* format) {
    Spread s = spread(v);
    std::printf("%-32s ", name);
    std::printf(format, s.min);
    std::printf(" ");
    std::printf(format, s.median);
    std::printf(" ");
    std::printf(format, s.max);
    std::printf("\n");
  };
  row("fresh connection: korvald", oursFresh, "%10.0f");
  row("fresh connection: anchor", anchorFresh, "%10.0f");
  row("fresh connection: ratio", ratioFresh, "%10.2f");
  row("reused connection: korvald", oursReused, "%10.0f");
  row("reused connection: anchor", anchorReused, "%10.0f");
  row("reused connection: ratio", ratioReused, "%10.2f");
  std::printf("goals: fresh ratio at most 1.20, reused ratio at most 1.50\n");
  return 0;
}
