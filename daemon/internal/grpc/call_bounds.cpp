/*
 * Counts every call through a server interceptor and refuses those beyond the account bounds. The
 * factory makes one Call per call, whose lifetime brackets inProgress_ for waitIdle. When the
 * initial metadata arrives, take either counts the call's account or returns a refusal, which is
 * stored by context for refusal() and sent as RESOURCE_EXHAUSTED. The destructor undoes whichever
 * happened, and mu_ guards all counters and the refusal map.
 */
#include "call_bounds.h"

#include <grpc/grpc.h>

#include "caller_accounts.h"

namespace korvald::rpc {

using grpc::experimental::InterceptionHookPoints;

// One call's place in the bounds, from its start to the framework's end of it.
struct CallBounds::Call : public grpc::experimental::Interceptor {
  // Counted as in progress before its account is known, so refused calls and calls of unknown
  // account also hold back a graceful stop.
  Call(std::shared_ptr<CallBounds> bounds, grpc::experimental::ServerRpcInfo* info)
      : bounds_(std::move(bounds)), info_(info) {
    bounds_->begin();
  }
  // The bound and the refusal entry are undone before end(), so when waitIdle sees no call in
  // progress, every count and stored refusal of those calls is gone.
  ~Call() override {
    if (counted_) bounds_->release(*account_);
    if (refused_) {
      std::lock_guard lock(bounds_->mu_);
      bounds_->refused_.erase(refused_);
    }
    bounds_->end();
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // The connection, and so the account, is known once the call has come.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      grpc::ServerContextBase* ctx = info_->server_context();
      account_ = callerAccount(ctx->peer());
      std::optional<std::string> refusal = bounds_->take(account_);
      if (!refusal) {
        // A call of unknown account is admitted uncounted, so nothing is released for it.
        counted_ = account_.has_value();
      } else {
        refused_ = ctx;
        {
          std::lock_guard lock(bounds_->mu_);
          bounds_->refused_.emplace(ctx, *refusal);
        }
        // The framework ends the call with this status, whatever its handler
        // (also one of the framework's own) does after.
        grpc_call_cancel_with_status(ctx->c_call(), GRPC_STATUS_RESOURCE_EXHAUSTED, refusal->c_str(), nullptr);
      }
    }
    // Each hook point is let through, refused or not; the cancellation above is what ends a
    // refused call.
    methods->Proceed();
  }

 private:
  std::shared_ptr<CallBounds> bounds_;
  grpc::experimental::ServerRpcInfo* info_;
  std::optional<platform::AccountId> account_;
  bool counted_ = false;
  const grpc::ServerContextBase* refused_ = nullptr;
};

namespace {

class Factory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit Factory(std::shared_ptr<CallBounds> bounds) : bounds_(std::move(bounds)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    // The framework deletes each Call when done with its call; the shared pointer keeps the bounds
    // alive until the last one goes.
    return new CallBounds::Call(bounds_, info);
  }

 private:
  std::shared_ptr<CallBounds> bounds_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> CallBounds::interceptor() {
  return std::make_unique<Factory>(shared_from_this());
}

grpc::Status CallBounds::refusal(const grpc::ServerContextBase* ctx) const {
  std::lock_guard lock(mu_);
  auto it = refused_.find(ctx);
  if (it == refused_.end()) return grpc::Status::OK;
  return {grpc::StatusCode::RESOURCE_EXHAUSTED, it->second};
}

std::optional<std::string> CallBounds::take(std::optional<platform::AccountId> account) {
  // A connection of unknown account is none the acceptor handed over (the
  // framework's own in-process channels); it is counted in all only.
  if (!account) return std::nullopt;
  std::lock_guard lock(mu_);
  const bool other = *account != administrator_;
  auto found = ofAccount_.find(*account);
  // With perAccount 256, an account with 256 calls counted is refused another only if its clients
  // hold 257 or more streams; at 256, one was reset before its call ended, so the call is admitted
  // and the count briefly reaches 257.
  if (other && found != ofAccount_.end() && found->second >= limits_.perAccount &&
      openStreams_(*account) > limits_.perAccount) {
    return "too many calls in progress: at most " + std::to_string(limits_.perAccount) +
           " calls of one account at once";
  }
  if (other && ofOthers_ >= limits_.ofOthers) {
    return "too many calls in progress: at most " + std::to_string(limits_.ofOthers) +
           " calls of accounts other than the administrator at once";
  }
  ++ofAccount_[*account];
  if (other) ++ofOthers_;
  return std::nullopt;
}

void CallBounds::release(platform::AccountId account) {
  std::lock_guard lock(mu_);
  auto it = ofAccount_.find(account);
  if (it != ofAccount_.end() && --it->second == 0) ofAccount_.erase(it);
  if (account != administrator_) --ofOthers_;
}

bool CallBounds::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return inProgress_ == 0; });
}

void CallBounds::begin() {
  std::lock_guard lock(mu_);
  ++inProgress_;
}

void CallBounds::end() {
  std::lock_guard lock(mu_);
  if (--inProgress_ == 0) idle_.notify_all();
}

}  // namespace korvald::rpc
