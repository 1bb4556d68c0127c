#include "call_worker.h"

#include <atomic>

namespace korvald::rpc {

CallWorker::CallWorker() : thread_([this] { run(); }) {}

CallWorker::~CallWorker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void CallWorker::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  changed_.notify_one();
}

void CallWorker::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

namespace {

// Whoever takes the call first ends it: the worker when it begins the work,
// or the cancellation while the work still waits for its turn. The flag
// outlives the reactor, so the worker can look at it after the call ended.
class LongCall final : public grpc::ServerUnaryReactor {
 public:
  explicit LongCall(grpc::CallbackServerContext* ctx) : ctx_(ctx) {}

  void begin(CallWorker& worker, LongWork work) {
    worker.post([this, taken = taken_, work = std::move(work)] {
      if (taken->exchange(true)) return;  // ended while it waited; `this` may be gone
      Finish(work(scope_));
    });
  }

  void OnCancel() override {
    scope_->cancel();
    if (!taken_->exchange(true)) Finish(endedByClient(*ctx_));
  }
  void OnDone() override { delete this; }

 private:
  grpc::CallbackServerContext* const ctx_;
  const std::shared_ptr<platform::CancelScope> scope_ = platform::CancelScope::make();
  const std::shared_ptr<std::atomic<bool>> taken_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

grpc::ServerUnaryReactor* onWorker(CallWorker& worker, grpc::CallbackServerContext* ctx, LongWork work) {
  auto* call = new LongCall(ctx);
  call->begin(worker, std::move(work));
  return call;
}

grpc::Status endedByClient(const grpc::ServerContextBase& ctx) {
  if (ctx.deadline() <= std::chrono::system_clock::now()) {
    return {grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"};
  }
  return {grpc::StatusCode::CANCELLED, "context canceled"};
}

}  // namespace korvald::rpc
