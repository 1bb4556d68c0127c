#pragma once
// The calls in progress, by account: a call beyond its account's bound is
// refused with RESOURCE_EXHAUSTED and a text naming the bound, before its
// handler does anything; and a graceful stop waits for exactly the calls in
// progress, not for clients that merely hold a connection open.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_interceptor.h>

#include "platform/os_types.h"

namespace korvald::rpc {

/// Calls of one account in progress at once, over all its connections: as
/// many as one connection may carry, so one connection of status streams
/// fits. A client counts a stream free as soon as it has reset it, a little
/// before the framework has ended its call here, and may start another in
/// its place at once: a call beyond the bound is refused only when the
/// account's clients also hold more streams open than the bound (as the
/// relay counts them, in the order the client sent them). The
/// administrator's calls are held by the streams each of its connections
/// may open, never by this bound.
inline constexpr size_t kMaxCallsPerAccount = 256;
/// Calls in progress at once of every account but the administrator's, so
/// that the administrator's calls always find room.
inline constexpr size_t kMaxCallsOfOthers = 768;

/// The bounds above.
struct CallLimits {
  size_t perAccount = kMaxCallsPerAccount;
  size_t ofOthers = kMaxCallsOfOthers;
};

/// Counts every call through an interceptor (installed first) and refuses
/// those beyond the bounds.
class CallBounds : public std::enable_shared_from_this<CallBounds> {
 public:
  /// The streams an account's clients hold open now.
  using OpenStreams = std::function<size_t(platform::AccountId)>;

  /// `administrator` is the account both bounds leave out (its calls are
  /// only counted, for the stop); `openStreams` tells the streams of the
  /// others.
  CallBounds(CallLimits limits, platform::AccountId administrator, OpenStreams openStreams)
      : limits_(limits), administrator_(administrator), openStreams_(std::move(openStreams)) {}

  /// The interceptor factory to register with the server. A call counts
  /// from its start until the framework has finished with it; a refused
  /// call is ended by the framework with RESOURCE_EXHAUSTED at once.
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> interceptor();

  /// The refusal of the call `ctx`, which its handler answers without doing
  /// anything; OK for a call within the bounds.
  grpc::Status refusal(const grpc::ServerContextBase* ctx) const;

  /// Waits until no call is in progress, at most `timeout`; true when none is.
  bool waitIdle(std::chrono::milliseconds timeout);

  struct Call;

 private:
  // The refusal text, or none when the call of `account` was counted.
  std::optional<std::string> take(std::optional<platform::AccountId> account);
  void release(platform::AccountId account);
  void begin();
  void end();

  const CallLimits limits_;
  const platform::AccountId administrator_;
  const OpenStreams openStreams_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  size_t inProgress_ = 0;
  size_t ofOthers_ = 0;
  std::unordered_map<platform::AccountId, size_t> ofAccount_;
  std::unordered_map<const grpc::ServerContextBase*, std::string> refused_;
};

}  // namespace korvald::rpc
