// The administrator's calls have callback threads of their own: in the same
// process a plain callback server of the test's own holds every one of the
// framework's shared callback threads, and the service still answers the
// administrator; and a stop still cancels the administrator's calls left
// after its grace. Root: the server admits the administrator.
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "testing/test_server.h"

namespace korvald::rpc {
namespace {

using namespace std::chrono;
using testing::TestServer;

class ServerThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

// A service whose GetStatus holds the callback thread that runs it until
// released, and whose ListServers answers at once (so it is answered only
// when a callback thread is free).
class HoldingService final : public Korvald::CallbackService {
 public:
  grpc::ServerUnaryReactor* GetStatus(grpc::CallbackServerContext* ctx, const StatusRequest*,
                                      StatusResponse*) override {
    std::unique_lock lock(mu_);
    ++holding_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return answered(ctx);
  }
  grpc::ServerUnaryReactor* ListServers(grpc::CallbackServerContext* ctx, const ListServersRequest*,
                                        ListServersResponse*) override {
    return answered(ctx);
  }

  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    changed_.notify_all();
  }
  bool waitHolding(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, seconds(30), [&] { return holding_ >= n; });
  }
  int holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }

 private:
  static grpc::ServerUnaryReactor* answered(grpc::CallbackServerContext* ctx) {
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  int holding_ = 0;
  bool released_ = false;
};

// GetStatus calls started on one completion queue of the test's own, so
// that the client takes none of the framework's shared threads either.
class HeldCalls {
 public:
  HeldCalls(std::shared_ptr<grpc::Channel> channel, int n) : stub_(Korvald::NewStub(std::move(channel))) {
    for (int i = 0; i < n; ++i) {
      Call& call = *calls_.emplace_back(std::make_unique<Call>());
      call.reader = stub_->AsyncGetStatus(&call.ctx, StatusRequest(), &cq_);
      call.reader->Finish(&call.reply, &call.status, &call);
    }
  }
  ~HeldCalls() {
    for (auto& call : calls_) call->ctx.TryCancel();
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  /// Calls that ended by `deadline`.
  int endedBy(system_clock::time_point deadline) {
    void* tag;
    bool ok;
    while (cq_.AsyncNext(&tag, &ok, deadline) == grpc::CompletionQueue::GOT_EVENT) {
      static_cast<Call*>(tag)->ended = true;
      if (ended() == static_cast<int>(calls_.size())) break;
    }
    return ended();
  }
  int answeredOk() const {
    int ok = 0;
    for (const auto& call : calls_) ok += call->ended && call->status.ok();
    return ok;
  }

 private:
  struct Call {
    grpc::ClientContext ctx;
    StatusResponse reply;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<StatusResponse>> reader;
    bool ended = false;
  };
  int ended() const {
    int n = 0;
    for (const auto& call : calls_) n += call->ended;
    return n;
  }

  std::unique_ptr<Korvald::Stub> stub_;
  grpc::CompletionQueue cq_;
  std::vector<std::unique_ptr<Call>> calls_;
};

TEST_F(ServerThreadsTest, TheAdministratorIsAnsweredWhileAnotherServersCallbacksHoldEverySharedThread) {
  TestServer service;
  ASSERT_NE(service.port, 0);

  HoldingService holding;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&holding);
  std::unique_ptr<grpc::Server> plain = builder.BuildAndStart();
  ASSERT_TRUE(plain);
  ASSERT_NE(port, 0);
  // Released before the plain server stops, whatever the test's outcome.
  struct Release {
    HoldingService& service;
    ~Release() { service.release(); }
  } release{holding};
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);

  // More calls than the framework ever gives the shared set threads (at
  // most 16, half the cores, at least 2).
  constexpr int kHeld = 32;
  HeldCalls held(channel, kHeld);
  ASSERT_TRUE(holding.waitHolding(2)) << holding.holding();
  {
    // The premise: no shared thread is left for a call that needs none
    // but its callback.
    grpc::ClientContext ctx;
    ctx.set_deadline(system_clock::now() + seconds(2));
    ListServersResponse reply;
    grpc::Status free = Korvald::NewStub(channel)->ListServers(&ctx, {}, &reply);
    ASSERT_EQ(free.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << "a shared thread was free";
  }
  const int holdingBefore = holding.holding();

  // The administrator is answered all the same.
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(system_clock::now() + seconds(30));
    StatusResponse reply;
    grpc::Status answered = service.stub()->GetStatus(&ctx, {}, &reply);
    EXPECT_TRUE(answered.ok()) << answered.error_code() << " " << answered.error_message();
  }
  // ... while the held calls still hold their threads.
  EXPECT_EQ(held.endedBy(system_clock::now()), 0);
  EXPECT_EQ(holding.holding(), holdingBefore);

  holding.release();
  EXPECT_EQ(held.endedBy(system_clock::now() + seconds(30)), kHeld);
  EXPECT_EQ(held.answeredOk(), kHeld);
}

TEST_F(ServerThreadsTest, AStopCancelsTheAdministratorsCallStillRunningAfterTheGrace) {
  // A Connect that ends only when its call is cancelled.
  class HangingTunnel : public testing::FakeTunnel {
   public:
    platform::Status Connect(std::shared_ptr<platform::CancelScope> ctx, tunnel::ServerConfig) override {
      entered.set_value();
      return ctx->wait_for(seconds(120)) ? platform::Error("cancelled") : platform::Error("never cancelled");
    }
    std::promise<void> entered;
  };
  auto hanging = std::make_shared<HangingTunnel>();
  logging::Logger log;
  log.set_level(logging::Level::Disabled);
  auto srv = Server::New(std::make_shared<const config::Config>(TestServer::defaults()), hanging, log);
  std::thread serving([&] { (void)srv->Serve(); });
  uint16_t port = srv->waitForPortForTesting(seconds(10));
  ASSERT_NE(port, 0);
  auto stub = Korvald::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                   grpc::InsecureChannelCredentials()));
  auto call = std::async(std::launch::async, [&] {
    grpc::ClientContext ctx;
    ConnectRequest req;
    req.set_raw_config("{}");
    ConnectResponse reply;
    return stub->ConnectTunnel(&ctx, req, &reply);
  });
  hanging->entered.get_future().wait();
  // The stop waits out its grace, cancels the call, and the server's
  // callback threads end with it.
  const auto stopping = steady_clock::now();
  srv->Stop();
  EXPECT_GE(steady_clock::now() - stopping, kStopGrace);
  const grpc::Status ended = call.get();
  // The framework's own words for a call it cancels at a stop.
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(ended.error_message(), "Cancelling all calls");
  serving.join();
}

}  // namespace
}  // namespace korvald::rpc
