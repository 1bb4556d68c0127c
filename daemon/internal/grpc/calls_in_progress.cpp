/*
 * Counts the calls in progress through a server interceptor so a graceful stop can wait for them.
 * Each call's CallCount raises the count when created and lowers it when the framework deletes it,
 * and waitIdle blocks until the count reaches zero.
 */
#include "calls_in_progress.h"

namespace korvald::rpc {
namespace {

class CallCount : public grpc::experimental::Interceptor {
 public:
  explicit CallCount(std::shared_ptr<CallsInProgress> calls) : calls_(std::move(calls)) { calls_->begin(); }
  ~CallCount() override { calls_->end(); }
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override { methods->Proceed(); }

 private:
  std::shared_ptr<CallsInProgress> calls_;
};

class CallCountFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit CallCountFactory(std::shared_ptr<CallsInProgress> calls) : calls_(std::move(calls)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo*) override {
    return new CallCount(calls_);
  }

 private:
  std::shared_ptr<CallsInProgress> calls_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> CallsInProgress::counter() {
  // The object must already be owned by a shared_ptr; each interceptor keeps it alive.
  return std::make_unique<CallCountFactory>(shared_from_this());
}

bool CallsInProgress::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate guards against spurious wakeups; false means calls were still in progress when
  // the timeout ran out.
  return idle_.wait_for(lock, timeout, [&] { return count_ == 0; });
}

void CallsInProgress::begin() {
  std::lock_guard lock(mu_);
  ++count_;
}

void CallsInProgress::end() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) idle_.notify_all();
}

}  // namespace korvald::rpc
