#pragma once
// The calls the server is handling right now, so a graceful stop can wait
// for exactly those and not for clients that merely hold a connection open.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <grpcpp/support/server_interceptor.h>

namespace korvald::rpc {

/// Counts the calls in progress through an interceptor on every call.
class CallsInProgress : public std::enable_shared_from_this<CallsInProgress> {
 public:
  /// The interceptor factory to register with the server; a call counts
  /// from its start until the framework has finished with it.
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> counter();
  /// Waits until no call is in progress, at most `timeout`; true when none is.
  bool waitIdle(std::chrono::milliseconds timeout);

  void begin();
  void end();

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  int count_ = 0;
};

}  // namespace korvald::rpc
