// The server: where it listens, its log entries, its interceptors, its
// graceful stop and the administrator served apart. Root: the server admits
// the administrator, and the clients of another account make their sockets
// as that account.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>

#include <grpc/support/alloc.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "malformed_request.h"
#include "testing/raw_call.h"
#include "testing/test_server.h"

namespace korvald::rpc {
namespace {

using namespace std::chrono;
using testing::field;
using testing::TestServer;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

// A loopback port taken by a plain listening socket for the test's length.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~TakenPort() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint16_t port = 0;

 private:
  int fd_ = -1;
};

TEST_F(ServerTest, LogsWhereItListensAndThatItStopped) {
  auto server = std::make_unique<TestServer>();
  ASSERT_NE(server->port, 0);
  auto listening = server->logged("gRPC server listening (Windows)");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0].level, logging::Level::Info);
  EXPECT_EQ(field(listening[0], "address"), server->address());
  EXPECT_EQ(field(listening[0], "component"), "grpc");
  server->srv->Stop();
  auto stopped = server->logged("gRPC server stopped");
  ASSERT_EQ(stopped.size(), 1u);
  server->srv->Stop();  // once only
  EXPECT_EQ(server->logged("gRPC server stopped").size(), 1u);
}

TEST_F(ServerTest, AnAddressWithoutHostListensOnLoopbackOnly) {
  config::Config cfg = TestServer::defaults();
  cfg.SocketPath = ":0";
  TestServer server(cfg);
  ASSERT_NE(server.port, 0);
  auto warned = server.logged("listen address has no host, listening on the loopback address only");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::Warn);
  EXPECT_EQ(field(server.logged("gRPC server listening (Windows)")[0], "address"), server.address());
  GetConfigResponse reply;
  grpc::ClientContext ctx;
  ASSERT_TRUE(server.stub()->GetConfig(&ctx, GetConfigRequest(), &reply).ok());
  EXPECT_EQ(reply.socket_path(), ":0");
}

TEST_F(ServerTest, CannotListenIsAnErrorNamingTheAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0.0.0.0:6000", "failed to listen on 0.0.0.0:6000: \"0.0.0.0\" is not a loopback address"},
      {"127.0.0.1:port", "failed to listen on 127.0.0.1:port: invalid port \"port\""},
  };
  for (const auto& [address, message] : cases) {
    config::Config cfg = TestServer::defaults();
    cfg.SocketPath = address;
    TestServer server(cfg);
    EXPECT_EQ(server.port, 0) << address;
    server.finish();
    ASSERT_FALSE(server.served.ok()) << address;
    EXPECT_EQ(server.served.error().message(), message);
  }
}

TEST_F(ServerTest, APortTakenIsTriedAgainUntilItIsFree) {
  TakenPort taken;
  config::Config cfg = TestServer::defaults();
  cfg.SocketPath = "127.0.0.1:" + std::to_string(taken.port);
  TestServer server(cfg, std::chrono::milliseconds(2500));
  EXPECT_EQ(server.port, 0) << "serving has not begun";
  auto warned = server.logged("RPC port taken by another program, trying again every second");
  ASSERT_EQ(warned.size(), 1u) << "one warning, not one per try";
  nlohmann::ordered_json fields;
  for (const auto& f : warned[0].fields) {
    if (f.key != "component") fields[f.key] = f.value;
  }
  EXPECT_EQ(fields, nlohmann::ordered_json({{"address", cfg.SocketPath},
                                            {"port", taken.port},
                                            {"owner_uid", getuid()},
                                            {"owner_pid", getpid()},
                                            {"error", "failed to listen on " + cfg.SocketPath +
                                                          ": Address already in use"}}));
  EXPECT_TRUE(server.logged("gRPC server listening (Windows)").empty());

  taken.release();
  EXPECT_EQ(server.srv->waitForPortForTesting(std::chrono::seconds(5)), taken.port);
  EXPECT_EQ(server.logged("gRPC server listening (Windows)").size(), 1u);
  grpc::ClientContext ctx;
  StatusResponse reply;
  server.port = taken.port;
  EXPECT_TRUE(server.stub()->GetStatus(&ctx, StatusRequest(), &reply).ok());
}

TEST_F(ServerTest, AStopEndsTheWaitForATakenPort) {
  TakenPort taken;
  config::Config cfg = TestServer::defaults();
  cfg.SocketPath = "127.0.0.1:" + std::to_string(taken.port);
  TestServer server(cfg, std::chrono::milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  server.finish();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_TRUE(server.served.ok());
}

TEST_F(ServerTest, InterceptorsLogEveryCall) {
  TestServer server;
  auto stub = server.stub();
  {
    grpc::ClientContext ctx;
    StatusResponse reply;
    ASSERT_TRUE(stub->GetStatus(&ctx, StatusRequest(), &reply).ok());
  }
  {
    grpc::ClientContext ctx;
    ConnectResponse reply;
    EXPECT_FALSE(stub->ConnectTunnel(&ctx, ConnectRequest(), &reply).ok());
  }
  EXPECT_EQ(testing::rawCall(server.channel(), "/korvald.Korvald/SetProtocol", false, "\x0a\x05\x61").code,
            grpc::StatusCode::INTERNAL);
  {
    grpc::ClientContext ctx;
    auto reader = stub->PingServers(&ctx, PingRequest());
    PingResponse r;
    while (reader->Read(&r)) {
    }
    ASSERT_TRUE(reader->Finish().ok());
  }
  // The server writes its entries just before the status goes out.
  std::this_thread::sleep_for(milliseconds(100));
  auto unary = server.logged("unary RPC");
  ASSERT_EQ(unary.size(), 3u);
  EXPECT_EQ(unary[0].level, logging::Level::Debug);
  EXPECT_EQ(field(unary[0], "method"), "/korvald.Korvald/GetStatus");
  EXPECT_TRUE(field(unary[0], "duration").is_number());
  EXPECT_TRUE(field(unary[0], "error").is_null());
  EXPECT_EQ(field(unary[1], "method"), "/korvald.Korvald/ConnectTunnel");
  EXPECT_EQ(field(unary[1], "error"), "server configuration is required");
  // The decoding failure is logged with the text the caller gets.
  EXPECT_EQ(field(unary[2], "method"), "/korvald.Korvald/SetProtocol");
  EXPECT_EQ(field(unary[2], "error"), kMalformedRequest);

  auto started = server.logged("stream started");
  auto ended = server.logged("stream ended");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(field(started[0], "method"), "/korvald.Korvald/PingServers");
  EXPECT_EQ(field(ended[0], "method"), "/korvald.Korvald/PingServers");
  EXPECT_TRUE(field(ended[0], "duration").is_number());
  EXPECT_TRUE(field(ended[0], "error").is_null());
}

TEST_F(ServerTest, AStreamThatTheClientLeavesIsLoggedWithItsError) {
  TestServer server;
  {
    grpc::ClientContext ctx;
    auto reader = server.stub()->StreamStatus(&ctx, StatusRequest());
    for (int i = 0; i < 500 && server.tunnel->subscriberCount() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    ctx.TryCancel();
    reader->Finish();
  }
  for (int i = 0; i < 500 && server.logged("stream ended").empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
  auto ended = server.logged("stream ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(field(ended[0], "method"), "/korvald.Korvald/StreamStatus");
  EXPECT_FALSE(field(ended[0], "error").is_null());
}

TEST_F(ServerTest, StopEndsOpenStatusStreamsAndDoesNotWaitForTheirClients) {
  TestServer server;
  auto stub = server.stub();
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<StatusUpdate>>> readers;
  for (int i = 0; i < 3; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    readers.push_back(stub->StreamStatus(contexts.back().get(), StatusRequest()));
  }
  for (int i = 0; i < 500 && server.tunnel->subscriberCount() < 3; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(server.tunnel->subscriberCount(), 3u);

  auto begun = steady_clock::now();
  server.srv->Stop();
  EXPECT_LT(steady_clock::now() - begun, seconds(2));
  for (auto& reader : readers) {
    StatusUpdate u;
    EXPECT_FALSE(reader->Read(&u));
    grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "service is stopping");
  }
  EXPECT_EQ(server.tunnel->subscriberCount(), 0u);
}

TEST_F(ServerTest, StopWaitsForACallInProgress) {
  // A Connect that takes a while: the stop lets it finish and its reply
  // reaches the client.
  class SlowTunnel : public testing::FakeTunnel {
   public:
    platform::Status Connect(std::shared_ptr<platform::CancelScope> ctx, tunnel::ServerConfig cfg) override {
      entered.set_value();
      std::this_thread::sleep_for(milliseconds(500));
      return FakeTunnel::Connect(std::move(ctx), std::move(cfg));
    }
    std::promise<void> entered;
  };
  auto slow = std::make_shared<SlowTunnel>();
  logging::Logger log;
  log.set_level(logging::Level::Disabled);
  auto cfg = std::make_shared<const config::Config>(TestServer::defaults());
  auto srv = Server::New(cfg, slow, log);
  std::thread serving([&] { (void)srv->Serve(); });
  uint16_t port = srv->waitForPortForTesting(seconds(10));
  ASSERT_NE(port, 0);
  auto stub = Korvald::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                   grpc::InsecureChannelCredentials()));
  ConnectRequest req;
  req.set_raw_config("{}");
  auto call = std::async(std::launch::async, [&] {
    grpc::ClientContext ctx;
    ConnectResponse reply;
    grpc::Status status = stub->ConnectTunnel(&ctx, req, &reply);
    return status.ok() && reply.success();
  });
  slow->entered.get_future().wait();
  srv->Stop();
  EXPECT_TRUE(call.get());
  serving.join();
}

// Threads of this process now.
int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// A tunnel whose Connect waits until the test opens the gate or the caller
// gives up; it counts who came in.
class GatedTunnel : public testing::FakeTunnel {
 public:
  platform::Status Connect(std::shared_ptr<platform::CancelScope> ctx, tunnel::ServerConfig cfg) override {
    {
      std::lock_guard lock(mu_);
      ++entered_;
    }
    changed_.notify_all();
    auto either = platform::CancelScope::make();
    int a = ctx->on_cancel([either] { either->cancel(); });
    int b = gate_->on_cancel([either] { either->cancel(); });
    either->wait_for(seconds(60));
    ctx->remove_callback(a);
    gate_->remove_callback(b);
    return FakeTunnel::Connect(std::move(ctx), std::move(cfg));
  }
  void open() { gate_->cancel(); }
  bool waitEntered(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, seconds(10), [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int entered_ = 0;
  const std::shared_ptr<platform::CancelScope> gate_ = platform::CancelScope::make();
};

// Calls started on one completion queue, so the client holds no thread
// per call either; `wait` takes completions until the one with `tag`.
class AsyncClient {
 public:
  explicit AsyncClient(std::shared_ptr<grpc::Channel> channel)
      : korvald_(Korvald::NewStub(channel)), reflection_(grpc::reflection::v1::ServerReflection::NewStub(channel)) {}
  ~AsyncClient() {
    for (auto& c : contexts_) c->TryCancel();
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  struct Connect {
    grpc::ClientContext* ctx;
    ConnectResponse reply;
    grpc::Status status;
  };
  Connect* connect() {
    auto call = std::make_unique<Connect>();
    call->ctx = context();
    ConnectRequest req;
    req.set_raw_config("{}");
    auto rpc = korvald_->AsyncConnectTunnel(call->ctx, req, &cq_);
    rpc->Finish(&call->reply, &call->status, call.get());
    unaryReaders_.push_back(std::move(rpc));
    connects_.push_back(std::move(call));
    return connects_.back().get();
  }
  void statusStream() {
    auto* ctx = context();
    streams_.push_back(korvald_->AsyncStreamStatus(ctx, StatusRequest(), &cq_, ctx));
    wait(ctx);
  }
  // A reflection stream that has had one answer and stays open.
  bool reflectionStream() {
    auto* ctx = context();
    auto rpc = reflection_->AsyncServerReflectionInfo(ctx, &cq_, ctx);
    if (!wait(ctx)) return false;
    grpc::reflection::v1::ServerReflectionRequest req;
    req.set_list_services("");
    rpc->Write(req, &req);
    if (!wait(&req)) return false;
    grpc::reflection::v1::ServerReflectionResponse res;
    rpc->Read(&res, &res);
    bool answered = wait(&res) && res.has_list_services_response();
    reflections_.push_back(std::move(rpc));
    return answered;
  }
  // Takes completions until `tag`'s; its ok (false when it never came).
  bool wait(void* tag) {
    void* got;
    bool ok;
    while (cq_.AsyncNext(&got, &ok, system_clock::now() + seconds(20)) == grpc::CompletionQueue::GOT_EVENT) {
      done_.insert(got);
      if (got == tag) return ok;
    }
    return false;
  }
  bool finished(void* tag) const { return done_.count(tag) != 0; }

 private:
  grpc::ClientContext* context() {
    contexts_.push_back(std::make_unique<grpc::ClientContext>());
    return contexts_.back().get();
  }

  std::unique_ptr<Korvald::Stub> korvald_;
  std::unique_ptr<grpc::reflection::v1::ServerReflection::Stub> reflection_;
  grpc::CompletionQueue cq_;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts_;
  std::vector<std::unique_ptr<Connect>> connects_;
  std::vector<std::unique_ptr<grpc::ClientAsyncResponseReader<ConnectResponse>>> unaryReaders_;
  std::vector<std::unique_ptr<grpc::ClientAsyncReader<StatusUpdate>>> streams_;
  std::vector<std::unique_ptr<grpc::ClientAsyncReaderWriter<grpc::reflection::v1::ServerReflectionRequest,
                                                            grpc::reflection::v1::ServerReflectionResponse>>>
      reflections_;
  std::set<void*> done_;
};

TEST_F(ServerTest, CallsThatWaitHoldNoThread) {
  auto gated = std::make_shared<GatedTunnel>();
  // The log tells when the server has ended a call.
  auto entries = std::make_shared<std::vector<logging::MemorySink::Entry>>();
  auto entriesLock = std::make_shared<std::mutex>();
  logging::Logger log;
  log.set_sink(std::make_unique<logging::MemorySink>(entries, entriesLock));
  log.set_level(logging::Level::Debug);
  auto endedConnects = [&] {
    std::lock_guard lock(*entriesLock);
    return std::count_if(entries->begin(), entries->end(), [](const logging::MemorySink::Entry& e) {
      return e.message == "unary RPC" && field(e, "method") == "/korvald.Korvald/ConnectTunnel";
    });
  };
  auto srv = Server::New(std::make_shared<const config::Config>(TestServer::defaults()), gated, log);
  std::thread serving([&] { (void)srv->Serve(); });
  uint16_t port = srv->waitForPortForTesting(seconds(10));
  ASSERT_NE(port, 0);
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Each client on a connection of its own: one carries at most 256 calls.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  {
    AsyncClient client(channel);
    AsyncClient second(grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
    {
      // The framework's own threads start with the first call; the
      // administrator's server has its fixed kAdministratorThreads from
      // the start.
      grpc::ClientContext ctx;
      StatusResponse reply;
      ASSERT_TRUE(Korvald::NewStub(channel)->GetStatus(&ctx, StatusRequest(), &reply).ok());
    }
    const int before = threadCount();

    // However many calls wait, the service's threads stay as they were:
    // here 400 at once on two connections, more than one account may hold
    // and more than one connection carries.
    constexpr int kConnects = 24, kStreams = 344, kReflections = 32;
    std::vector<AsyncClient::Connect*> connects;
    for (int i = 0; i < kConnects; ++i) connects.push_back(client.connect());
    ASSERT_TRUE(gated->waitEntered(1));
    for (int i = 0; i < kStreams; ++i) (i % 2 ? second : client).statusStream();
    for (int i = 0; i < kReflections; ++i) ASSERT_TRUE((i % 2 ? second : client).reflectionStream()) << i;
    ASSERT_TRUE(testing::eventually([&] { return gated->subscriberCount() == static_cast<size_t>(kStreams); }))
        << gated->subscriberCount();
    // Connect and Disconnect take their turns one at a time: the rest wait
    // without a thread, and so do the streams.
    EXPECT_EQ(gated->entered(), 1);
    EXPECT_LE(threadCount(), before + 8) << "threads before the calls: " << before;

    // A call whose client leaves while it waits for its turn ends at once
    // and never reaches the tunnel.
    AsyncClient::Connect* leaving = connects.back();
    leaving->ctx->TryCancel();
    ASSERT_TRUE(client.wait(leaving));
    EXPECT_EQ(leaving->status.error_code(), grpc::StatusCode::CANCELLED);
    // The client ends its side at once; the server's end follows.
    ASSERT_TRUE(testing::eventually([&] { return endedConnects() == 1; })) << endedConnects();
    EXPECT_EQ(gated->entered(), 1);

    gated->open();
    for (int i = 0; i + 1 < kConnects; ++i) {
      if (!client.finished(connects[i])) {
        ASSERT_TRUE(client.wait(connects[i])) << i;
      }
      EXPECT_TRUE(connects[i]->status.ok() && connects[i]->reply.success()) << i << " " << connects[i]->status.error_message();
    }
    EXPECT_EQ(gated->with([](testing::FakeTunnel& t) { return t.connects.size(); }), static_cast<size_t>(kConnects - 1));
  }
  srv->Stop();
  serving.join();
}

// The calls each framework server of this process has started, by the
// server's id, as the framework's own introspection (channelz) counts them.
std::map<int64_t, int64_t> callsStartedByServer() {
  std::map<int64_t, int64_t> calls;
  char* text = grpc_channelz_get_servers(0);
  const nlohmann::json servers = nlohmann::json::parse(text, nullptr, false);
  gpr_free(text);
  for (const auto& s : servers.value("server", nlohmann::json::array())) {
    // Counts come as decimal strings, and not at all when 0.
    const auto number = [](const nlohmann::json& v) { return v.is_string() ? std::stoll(v.get<std::string>()) : 0; };
    calls[number(s["ref"]["serverId"])] = number(s["data"].value("callsStarted", nlohmann::json()));
  }
  return calls;
}

TEST_F(ServerTest, TheAdministratorIsServedApartFromAnAccountAtItsWholeBound) {
  const auto earlier = callsStartedByServer();
  TestServer server(TestServer::admittingMember());
  ASSERT_NE(server.port, 0);
  // The member's whole call bound, on one connection, every stream waiting.
  auto member = Korvald::NewStub(server.channelAs(TestServer::kMember));
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<StatusUpdate>>> streams;
  auto open = [&](Korvald::Stub& stub) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    streams.push_back(stub.StreamStatus(contexts.back().get(), StatusRequest()));
  };
  for (size_t i = 0; i < kMaxCallsPerAccount; ++i) open(*member);
  auto subscribers = [&] { return server.tunnel->subscriberCount(); };
  ASSERT_TRUE(testing::eventually([&] { return subscribers() == kMaxCallsPerAccount; })) << subscribers();
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(system_clock::now() + seconds(10));
    StatusResponse reply;
    grpc::Status beyond = Korvald::NewStub(server.channelAs(TestServer::kMember))->GetStatus(&ctx, {}, &reply);
    EXPECT_EQ(beyond.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(beyond.error_message(), "too many calls in progress: at most 256 calls of one account at once");
  }

  // The administrator's calls answer, each on a connection of its own, and
  // its streams find room beside them.
  constexpr int kAdministratorCalls = 5, kAdministratorStreams = 8;
  for (int i = 0; i < kAdministratorCalls; ++i) {
    grpc::ClientContext ctx;
    ctx.set_deadline(system_clock::now() + seconds(10));
    StatusResponse reply;
    EXPECT_TRUE(server.stub()->GetStatus(&ctx, {}, &reply).ok()) << i;
  }
  auto administrator = server.stub();
  for (int i = 0; i < kAdministratorStreams; ++i) open(*administrator);
  EXPECT_TRUE(testing::eventually([&] { return subscribers() == kMaxCallsPerAccount + kAdministratorStreams; }))
      << subscribers();

  // Two framework servers: one started only the member's calls, the other
  // only the administrator's.
  std::vector<int64_t> started;
  for (const auto& [id, calls] : callsStartedByServer()) {
    if (!earlier.count(id)) started.push_back(calls);
  }
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<int64_t>{kAdministratorCalls + kAdministratorStreams,
                                           static_cast<int64_t>(kMaxCallsPerAccount) + 1}));
  for (size_t i = 0; i < contexts.size(); ++i) {
    contexts[i]->TryCancel();
    streams[i]->Finish();
  }
}

TEST_F(ServerTest, AnAccountsRequestBytesInFlightAreBounded) {
  auto gated = std::make_shared<GatedTunnel>();
  logging::Logger log;
  log.set_level(logging::Level::Disabled);
  Limits limits;
  limits.calls.bytesPerAccount = 64 * 1024;
  auto srv = Server::New(std::make_shared<const config::Config>(TestServer::defaults()), gated, log, limits);
  std::thread serving([&] { (void)srv->Serve(); });
  uint16_t port = srv->waitForPortForTesting(seconds(10));
  ASSERT_NE(port, 0);
  auto stub = Korvald::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                   grpc::InsecureChannelCredentials()));
  auto connect = [&](size_t configBytes) {
    return std::async(std::launch::async, [&stub, configBytes] {
      ConnectRequest req;
      req.set_raw_config(std::string(configBytes, 'x'));
      grpc::ClientContext ctx;
      ctx.set_deadline(system_clock::now() + seconds(30));
      ConnectResponse reply;
      return stub->ConnectTunnel(&ctx, req, &reply);
    });
  };
  const std::string refusal =
      "too many bytes in flight: at most 65536 bytes of one account's requests and replies at once";

  // A Connect that waits in the tunnel holds its 40 KiB request; a second of
  // 30 KiB would take the account past the bound and is refused by name
  // before the tunnel sees it; one of 20 KiB fits and waits its turn.
  auto first = connect(40 * 1024);
  ASSERT_TRUE(gated->waitEntered(1));
  grpc::Status refused = connect(30 * 1024).get();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), refusal);
  auto third = connect(20 * 1024);
  gated->open();
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(third.get().ok());
  EXPECT_EQ(gated->with([](testing::FakeTunnel& t) { return t.connects.size(); }), 2u);

  // What the ended calls held is given back: nearly the whole bound fits,
  // and a request past it on its own is refused the same way.
  EXPECT_TRUE(connect(60 * 1024).get().ok());
  grpc::Status alone = connect(64 * 1024).get();
  EXPECT_EQ(alone.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(alone.error_message(), refusal);
  srv->Stop();
  serving.join();
}

TEST_F(ServerTest, ARequestOverFourMebibytesIsRefusedBeforeTheHandler) {
  TestServer server;
  ConnectRequest req;
  req.set_raw_config(std::string(4 * 1024 * 1024 + 1, 'x'));
  grpc::ClientContext ctx;
  ConnectResponse reply;
  grpc::Status status = server.stub()->ConnectTunnel(&ctx, req, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(server.tunnel->with([](testing::FakeTunnel& t) { return t.connects.empty(); }));
}

}  // namespace
}  // namespace korvald::rpc
