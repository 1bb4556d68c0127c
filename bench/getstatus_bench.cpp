// GetStatus round trips against an in-process korvald RPC server: a fresh
// channel per call (what the desktop program does) against one reused
// channel. The two kinds alternate call by call so both see the same machine.
// The caller check's share (reading the kernel's socket tables) is measured
// on its own too.
//
//   korvald_getstatus_bench [CALLS]     (default 500; needs root: the
//                                        server admits the administrator)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "daemon/proto/daemon.grpc.pb.h"
#include "summary.h"
#include "dns/manager.h"
#include "grpc/caller_check.h"
#include "grpc/server.h"
#include "tunnel/manager.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::summarise;
using bench::Summary;
using namespace korvald;

std::shared_ptr<grpc::Channel> newChannel(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Each fresh channel gets a connection of its own, as a new client would.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

double callMicros(const std::shared_ptr<grpc::Channel>& channel) {
  auto begun = Clock::now();
  auto stub = Korvald::NewStub(channel);
  grpc::ClientContext ctx;
  StatusResponse reply;
  grpc::Status status = stub->GetStatus(&ctx, StatusRequest(), &reply);
  if (!status.ok()) {
    std::fprintf(stderr, "GetStatus failed: %s\n", status.error_message().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - begun).count();
}

// The caller check alone: finding the owner of a live client connection.
std::vector<double> callerCheckMicros(uint16_t port, int calls) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::exit(1);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string peer = "ipv4:127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  std::vector<double> out;
  for (int i = 0; i < calls; ++i) {
    auto begun = Clock::now();
    if (!rpc::callerAccount({"127.0.0.1", port}, peer)) std::exit(1);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
  }
  ::close(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root: the server admits only the administrator\n");
    return 1;
  }
  const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;

  logging::Logger log;
  log.set_level(logging::Level::Disabled);
  auto cfg = config::Default();
  cfg.SocketPath = "127.0.0.1:0";
  auto manager = tunnel::Manager::NewManager(log, dns::NewManager(log), "");
  auto srv = rpc::Server::New(std::make_shared<const config::Config>(cfg), rpc::managerPort(manager), log);
  std::thread serving([&] { (void)srv->Serve(); });
  uint16_t port = srv->waitForPort(std::chrono::seconds(10));
  if (port == 0) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);

  auto reused = newChannel(address);
  for (int i = 0; i < 20; ++i) {  // warm-up of both kinds
    callMicros(reused);
    callMicros(newChannel(address));
  }
  std::vector<double> fresh, kept;
  for (int i = 0; i < calls; ++i) {
    fresh.push_back(callMicros(newChannel(address)));
    kept.push_back(callMicros(reused));
  }
  std::vector<double> check = callerCheckMicros(port, calls);
  srv->Stop();
  serving.join();

  Summary f = summarise(fresh), k = summarise(kept), c = summarise(check);
  std::printf("GetStatus round trip, %d calls each, microseconds\n", calls);
  std::printf("%-16s %10s %10s %10s %10s %10s\n", "channel", "min", "p10", "median", "p90", "max");
  std::printf("%-16s %10.0f %10.0f %10.0f %10.0f %10.0f\n", "fresh per call", f.min, f.p10, f.median, f.p90, f.max);
  std::printf("%-16s %10.0f %10.0f %10.0f %10.0f %10.0f\n", "reused", k.min, k.p10, k.median, k.p90, k.max);
  std::printf("%-16s %10.0f %10.0f %10.0f %10.0f %10.0f\n", "caller check", c.min, c.p10, c.median, c.p90, c.max);
  std::printf("median ratio fresh/reused: %.1f\n", f.median / k.median);
  return 0;
}
