#pragma once
// A Server on a free loopback port with a recording tunnel manager and an
// in-memory log, served on a thread of its own for the length of a test.
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "daemon/proto/daemon.grpc.pb.h"
#include "grpc/server.h"
#include "logging/logger.h"
#include "fake_tunnel.h"

namespace korvald::rpc::testing {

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
