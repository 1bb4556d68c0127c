#pragma once
// A Server on a free loopback port with a recording tunnel manager and an
// in-memory log, served on a thread of its own for the length of a test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include "daemon/proto/daemon.grpc.pb.h"
#include "rpc/server.h"
#include "logging/logger.h"
#include "fake_tunnel.h"

namespace korvald::rpc::testing {

/// A connection to `port` on the loopback address made by account `uid`
/// (the system names a socket's maker by the file-system account of the
/// thread that made it), or -1.
inline int connectAs(uid_t uid, uint16_t port) {
  const int before = ::setfsuid(uid);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setfsuid(before);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

class TestServer {
 public:
  /// Waits up to `serving` for the server to listen (`port` stays 0 if not).
  explicit TestServer(config::Config cfg = defaults(), std::chrono::milliseconds serving = std::chrono::seconds(10),
                      Limits limits = {}) {
    log.set_sink(std::make_unique<logging::MemorySink>(entries_, lock_));
    log.set_level(logging::Level::Debug);
    srv = Server::New(std::make_shared<const config::Config>(std::move(cfg)), tunnel, log.with_component("grpc"),
                      limits);
    thread_ = std::thread([this] { served = srv->Serve(); });
    port = srv->waitForPortForTesting(serving);
  }
  ~TestServer() { finish(); }

  /// Stops the server and waits until Serve has returned (`served`).
  void finish() {
    srv->Stop();
    if (thread_.joinable()) thread_.join();
  }

  /// The default configuration on a port the system picks.
  static config::Config defaults() {
    config::Config cfg = config::Default();
    cfg.SocketPath = "127.0.0.1:0";
    return cfg;
  }

  /// An account other than the administrator, and a configuration whose
  /// server admits it (its own group is the allowed one).
  static constexpr uid_t kMember = 65534;
  static config::Config admittingMember() {
    config::Config cfg = defaults();
    cfg.RpcAllowedGroup = "nogroup";
    return cfg;
  }

  /// A channel over one connection of `uid`'s (the channel owns it).
  std::shared_ptr<grpc::Channel> channelAs(uid_t uid) const {
    return grpc::CreateInsecureChannelFromFd(address(), connectAs(uid, port));
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  std::shared_ptr<grpc::Channel> channel() const {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    return grpc::CreateCustomChannel(address(), grpc::InsecureChannelCredentials(), args);
  }
  std::unique_ptr<Korvald::Stub> stub() const { return Korvald::NewStub(channel()); }
  /// Bounds that a test reaches with a few calls.
  static Limits small(size_t callsPerAccount) {
    Limits l;
    l.calls.perAccount = callsPerAccount;
    return l;
  }

  /// The entries logged so far with `message`.
  std::vector<logging::MemorySink::Entry> logged(const std::string& message) const {
    std::lock_guard guard(*lock_);
    std::vector<logging::MemorySink::Entry> out;
    for (const auto& e : *entries_) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

  logging::Logger log;
  std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>();
  std::unique_ptr<Server> srv;
  uint16_t port = 0;
  platform::Status served;

 private:
  std::shared_ptr<std::vector<logging::MemorySink::Entry>> entries_ =
      std::make_shared<std::vector<logging::MemorySink::Entry>>();
  std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
  std::thread thread_;
};

/// Whether `f` holds within `wait`, asked every 10 ms.
template <class F>
bool eventually(F f, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  for (auto end = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

/// A field's value in a log entry, or null.
inline nlohmann::ordered_json field(const logging::MemorySink::Entry& e, const std::string& key) {
  for (const auto& f : e.fields) {
    if (f.key == key) return f.value;
  }
  return nullptr;
}

}  // namespace korvald::rpc::testing
