#pragma once
// Recording fakes of the RPC server and the tunnel manager. Each call is
// logged through the logger it is given, so one entry list shows the order
// of log entries and calls together.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "service_shared.h"

namespace korvald::startup::testing {

/// Serves until Stop (or fails at once when given an error).
class FakeServer : public RpcServer {
 public:
  explicit FakeServer(logging::Logger log, std::optional<platform::Error> serve_error = std::nullopt)
      : log_(std::move(log)), serve_error_(std::move(serve_error)) {}

  platform::Status Serve(const Context&) override {
    if (serve_error_) return *serve_error_;
    std::unique_lock lock(mu_);
    serving_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopped_; });
    return {};
  }
  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    log_.info("gRPC server stopped");
  }
  /// Waits until Serve has been entered.
  void wait_serving() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return serving_; });
  }

 private:
  logging::Logger log_;
  std::optional<platform::Error> serve_error_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool serving_ = false;
  bool stopped_ = false;
};

/// A tunnel that is live until disconnected.
class FakeTunnel : public TunnelControl {
 public:
  FakeTunnel(logging::Logger log, bool live, std::optional<platform::Error> disconnect_error = std::nullopt)
      : log_(std::move(log)), live_(live), disconnect_error_(std::move(disconnect_error)) {}

  bool IsDisconnected() const override { return !live_; }
  platform::Status Disconnect(const Context& ctx) override {
    ++disconnects;
    context_cancelled_at_disconnect = ctx->cancelled();
    live_ = false;
    log_.info("fake tunnel disconnected");
    if (disconnect_error_) return *disconnect_error_;
    return {};
  }

  std::atomic<int> disconnects{0};
  std::atomic<bool> context_cancelled_at_disconnect{false};

 private:
  logging::Logger log_;
  std::atomic<bool> live_;
  std::optional<platform::Error> disconnect_error_;
};

}  // namespace korvald::startup::testing
