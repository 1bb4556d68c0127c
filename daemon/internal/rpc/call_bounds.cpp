/*
 * Counts each call from the creation of its interceptor until its destruction, charging it to its
 * connection's account once initial metadata arrives, and ends calls past a bound by cancelling
 * them with a status. The interceptor uses take, hold and refuse, and handlers call admit for
 * request bytes. All state sits behind mu_, keyed by account or by server context pointer, and
 * release gives it back when the interceptor goes.
 */
#include "call_bounds.h"

#include <algorithm>

#include <grpc/grpc.h>

#include "caller_accounts.h"

namespace korvald::rpc {

using grpc::experimental::InterceptionHookPoints;

// One call's place in the bounds, from its start to the framework's end of it.
struct CallBounds::Call : public grpc::experimental::Interceptor {
  Call(std::shared_ptr<CallBounds> bounds, grpc::experimental::ServerRpcInfo* info)
      : bounds_(std::move(bounds)), info_(info) {
    bounds_->begin();
  }
  ~Call() override {
    // ctx_ is set even for a refused call, so release also drops its refusal text; end comes last
    // so waitIdle returns only after counts and bytes are given back.
    if (ctx_) bounds_->release(ctx_);
    bounds_->end();
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    grpc::ServerContextBase* ctx = info_->server_context();
    // The connection, and so the account, is known once the call has come.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      ctx_ = ctx;
      // An account of none (peer not "fd:N" or not noted) is counted in inProgress_ only.
      if (std::optional<std::string> refusal = bounds_->take(ctx, callerAccount(ctx->peer()))) {
        bounds_->refuse(ctx, *refusal);
      }
    }
    // A reply counts from the moment it is handed over until the next one
    // takes its place or the call ends; one past the bound is not sent.
    if (ctx_ && methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      const grpc::ByteBuffer* reply = methods->GetSerializedSendMessage();
      // A null buffer holds 0 bytes, freeing the previous reply's share.
      if (!bounds_->hold(ctx, &Held::reply, reply ? reply->Length() : 0)) bounds_->refuse(ctx, bounds_->bytesRefusal());
    }
    methods->Proceed();
  }

 private:
  std::shared_ptr<CallBounds> bounds_;
  grpc::experimental::ServerRpcInfo* info_;
  const grpc::ServerContextBase* ctx_ = nullptr;
};

namespace {

class Factory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit Factory(std::shared_ptr<CallBounds> bounds) : bounds_(std::move(bounds)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    return new CallBounds::Call(bounds_, info);
  }

 private:
  std::shared_ptr<CallBounds> bounds_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> CallBounds::interceptor() {
  // Throws std::bad_weak_ptr unless this object is already owned by a shared_ptr; the factory and
  // every Call keep it alive.
  return std::make_unique<Factory>(shared_from_this());
}

grpc::Status CallBounds::admit(grpc::ServerContextBase* ctx, size_t requestBytes) {
  {
    std::lock_guard lock(mu_);
    // A call refused earlier gets the same text again without holding bytes.
    if (auto it = refused_.find(ctx); it != refused_.end()) return {grpc::StatusCode::RESOURCE_EXHAUSTED, it->second};
  }
  if (hold(ctx, &Held::request, requestBytes)) return grpc::Status::OK;
  const std::string text = bytesRefusal();
  refuse(ctx, text);
  return {grpc::StatusCode::RESOURCE_EXHAUSTED, text};
}

std::optional<std::string> CallBounds::take(const grpc::ServerContextBase* ctx,
                                            std::optional<platform::AccountId> account) {
  // A connection of unknown account is none the acceptor handed over (the
  // framework's own in-process channels); it is counted in all only.
  if (!account) return std::nullopt;
  std::lock_guard lock(mu_);
  const bool other = *account != administrator_;
  auto found = ofAccount_.find(*account);
  // Both must hold: with perAccount 2 and two calls counted, a third is refused when openStreams
  // reports 3 but admitted, making the count 3, when it reports 2.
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
  held_.emplace(ctx, Held{*account});
  return std::nullopt;
}

void CallBounds::release(const grpc::ServerContextBase* ctx) {
  std::lock_guard lock(mu_);
  refused_.erase(ctx);
  auto call = held_.find(ctx);
  if (call == held_.end()) return;
  const Held held = call->second;
  held_.erase(call);
  if (auto bytes = bytesOf_.find(held.account); bytes != bytesOf_.end()) {
    // Both parts leave the account's total, and a total of 0 is erased.
    bytes->second -= held.request + held.reply;
    if (bytes->second == 0) bytesOf_.erase(bytes);
  }
  auto it = ofAccount_.find(held.account);
  if (it != ofAccount_.end() && --it->second == 0) ofAccount_.erase(it);
  // Matches take, which counts only other accounts in ofOthers_.
  if (held.account != administrator_) --ofOthers_;
}

bool CallBounds::hold(const grpc::ServerContextBase* ctx, size_t Held::*part, size_t bytes) {
  std::lock_guard lock(mu_);
  auto call = held_.find(ctx);
  if (call == held_.end()) return true;
  size_t& mine = call->second.*part;
  // operator[] may insert a zero entry, which both exits erase.
  size_t& account = bytesOf_[call->second.account];
  const size_t others = account - mine;
  // min keeps the subtraction from wrapping. With a 16 MiB bound and others at 10 MiB (which
  // include this call's other part), 7 MiB is refused with nothing changed and 6 MiB fills the
  // account to 16 MiB.
  if (bytes > limits_.bytesPerAccount - std::min(others, limits_.bytesPerAccount)) {
    if (account == 0) bytesOf_.erase(call->second.account);
    return false;
  }
  account = others + bytes;
  mine = bytes;
  if (account == 0) bytesOf_.erase(call->second.account);
  return true;
}

void CallBounds::refuse(grpc::ServerContextBase* ctx, const std::string& text) {
  {
    std::lock_guard lock(mu_);
    // emplace keeps a refusal already recorded, so the first text stays.
    refused_.emplace(ctx, text);
  }
  // The framework ends the call with this status, whatever its handler
  // (also one of the framework's own) does after.
  grpc_call_cancel_with_status(ctx->c_call(), GRPC_STATUS_RESOURCE_EXHAUSTED, text.c_str(), nullptr);
}

std::string CallBounds::bytesRefusal() const {
  return "too many bytes in flight: at most " + std::to_string(limits_.bytesPerAccount) +
         " bytes of one account's requests and replies at once";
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
