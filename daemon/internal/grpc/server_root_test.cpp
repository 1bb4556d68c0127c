// The server: where it listens, its log entries, its interceptors and its
// graceful stop. Root: the server admits only the administrator.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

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
  // Every test here starts a server that admits only the administrator, so without an effective
  // uid of 0 each one is skipped rather than failed.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

// A loopback port taken by a plain listening socket for the test's length.
class TakenPort {
 public:
  // Binding to port 0 lets the kernel choose a free loopback port, and getsockname then reads
  // which one. Listening keeps the port held, so a server binding the same address gets Address
  // already in use.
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
  // Can be called twice: the descriptor is set to -1 after closing, so the destructor does nothing
  // after an explicit release.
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
  // Expected as soon as Stop returns, with no polling.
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
  // Each address fails before listening, so port stays 0 and the error comes back from Serve
  // through served after finish.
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
  // Waiting 2.5 s spans at least two one-second retries, which is what gives the single-warning
  // check its meaning.
  TestServer server(cfg, std::chrono::milliseconds(2500));
  EXPECT_EQ(server.port, 0) << "serving has not begun";
  auto warned = server.logged("RPC port taken by another program, trying again every second");
  ASSERT_EQ(warned.size(), 1u) << "one warning, not one per try";
  // The component field is dropped before comparing; the owner is this test process because
  // TakenPort holds the socket here.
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
  // Once the port is freed, the next retry binds it within 5 s.
  EXPECT_EQ(server.srv->waitForPortForTesting(std::chrono::seconds(5)), taken.port);
  EXPECT_EQ(server.logged("gRPC server listening (Windows)").size(), 1u);
  grpc::ClientContext ctx;
  StatusResponse reply;
  // The constructor's timed-out wait left port at 0, and address() and stub() read it, so it is
  // set by hand.
  server.port = taken.port;
  EXPECT_TRUE(server.stub()->GetStatus(&ctx, StatusRequest(), &reply).ok());
}

TEST_F(ServerTest, AStopEndsTheWaitForATakenPort) {
  TakenPort taken;
  config::Config cfg = TestServer::defaults();
  cfg.SocketPath = "127.0.0.1:" + std::to_string(taken.port);
  TestServer server(cfg, std::chrono::milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  // Stop must end the retry loop without waiting for the port, and a stop during that wait counts
  // as a clean return.
  server.finish();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_TRUE(server.served.ok());
}

// Covers unary calls that succeed, fail in the handler and fail to decode, plus one server stream.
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
  // A hand-made request body the server cannot decode; the call is expected to fail with INTERNAL.
  EXPECT_EQ(testing::rawCall(server.channel(), "/korvald.Korvald/SetProtocol", false, "\x0a\x05\x61").code,
            grpc::StatusCode::INTERNAL);
  {
    grpc::ClientContext ctx;
    // Draining the stream to its end lets the server log both its start and its end.
    auto reader = stub->PingServers(&ctx, PingRequest());
    PingResponse r;
    while (reader->Read(&r)) {
    }
    ASSERT_TRUE(reader->Finish().ok());
  }
  // The server writes its entries just before the status goes out.
  std::this_thread::sleep_for(milliseconds(100));
  // The three unary calls are logged in call order; the stream call is logged under other messages
  // and does not appear here.
  auto unary = server.logged("unary RPC");
  ASSERT_EQ(unary.size(), 3u);
  EXPECT_EQ(unary[0].level, logging::Level::Debug);
  EXPECT_EQ(field(unary[0], "method"), "/korvald.Korvald/GetStatus");
  EXPECT_TRUE(field(unary[0], "duration").is_number());
  EXPECT_TRUE(field(unary[0], "error").is_null());
  EXPECT_EQ(field(unary[1], "method"), "/korvald.Korvald/ConnectTunnel");
  // The conversion's error text reaches the log, although the handler returned it as a status.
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
    // Polls up to 5 s until the handler has subscribed, so the cancel lands while the handler
    // waits for events.
    for (int i = 0; i < 500 && server.tunnel->subscriberCount() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    ctx.TryCancel();
    reader->Finish();
  }
  // The end entry is written after the cancel reaches the handler, so it is polled for rather than
  // read once.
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
  // All three handlers must have subscribed, past the point where a stop would refuse them, before
  // Stop is called.
  for (int i = 0; i < 500 && server.tunnel->subscriberCount() < 3; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(server.tunnel->subscriberCount(), 3u);

  auto begun = steady_clock::now();
  server.srv->Stop();
  // Stop must return within 2 s even though the clients keep their streams open. EndStreams closes
  // each queue, so each handler leaves its loop with UNAVAILABLE.
  EXPECT_LT(steady_clock::now() - begun, seconds(2));
  for (auto& reader : readers) {
    StatusUpdate u;
    EXPECT_FALSE(reader->Read(&u));
    grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "service is stopping");
  }
  // Each handler's cleanup unsubscribed its queue on the way out.
  EXPECT_EQ(server.tunnel->subscriberCount(), 0u);
}

TEST_F(ServerTest, StopWaitsForACallInProgress) {
  // A Connect that takes a while: the stop lets it finish and its reply
  // reaches the client.
  class SlowTunnel : public testing::FakeTunnel {
   public:
    // Signals that the handler has reached the manager, then holds the call for 500 ms so Stop is
    // issued while the call is still in progress.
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
  // Built without TestServer so the slow tunnel manager can be passed in.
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
  // Stops only once the call is inside the manager; the call must still succeed and its reply must
  // arrive.
  slow->entered.get_future().wait();
  srv->Stop();
  EXPECT_TRUE(call.get());
  serving.join();
}

TEST_F(ServerTest, ARequestOverFourMebibytesIsRefusedBeforeTheHandler) {
  TestServer server;
  ConnectRequest req;
  // The field alone is 4 MiB plus one byte, so the encoded request is over the 4 MiB message
  // bound.
  req.set_raw_config(std::string(4 * 1024 * 1024 + 1, 'x'));
  grpc::ClientContext ctx;
  ConnectResponse reply;
  grpc::Status status = server.stub()->ConnectTunnel(&ctx, req, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // The fake tunnel recorded no connect, so the message was refused before the handler ran.
  EXPECT_TRUE(server.tunnel->with([](testing::FakeTunnel& t) { return t.connects.empty(); }));
}

}  // namespace
}  // namespace korvald::rpc
