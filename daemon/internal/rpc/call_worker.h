#pragma once
// The service's own thread for the calls that take long (Connect and
// Disconnect): the framework's callback threads hand the work here and go
// on serving, and the work finishes its call when it is done.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "platform/cancel.h"

namespace korvald::rpc {

/// Runs tasks one at a time, in the order given; the tunnel manager runs
/// Connect and Disconnect one at a time anyway, so one thread loses nothing.
class CallWorker {
 public:
  CallWorker();
  /// Runs the tasks still queued, then ends the thread.
  ~CallWorker();
  CallWorker(const CallWorker&) = delete;
  CallWorker& operator=(const CallWorker&) = delete;

  void post(std::function<void()> task);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

/// The work of one long call: runs on the worker with a scope cancelled
/// once the client has gone (it cancelled or its deadline passed); its
/// status ends the call.
using LongWork = std::function<grpc::Status(const std::shared_ptr<platform::CancelScope>& scope)>;

/// The reactor of a unary call whose `work` runs on `worker`. A call the
/// client leaves before its turn is ended at once and its work never runs.
grpc::ServerUnaryReactor* onWorker(CallWorker& worker, grpc::CallbackServerContext* ctx, LongWork work);

/// The status of a call its client ended: its deadline passed or it cancelled.
grpc::Status endedByClient(const grpc::ServerContextBase& ctx);

}  // namespace korvald::rpc
