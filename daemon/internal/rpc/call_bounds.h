#pragma once
// The calls in progress, by account, and the bytes of requests and replies
// they hold: a call beyond its account's bound is refused with
// RESOURCE_EXHAUSTED and a text naming the bound, before its handler does
// anything (or, for bytes, before its message is kept or sent); and a
// graceful stop waits for exactly the calls in progress, not for clients
// that merely hold a connection open.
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

/// Bytes of requests and replies that one account's calls hold at once,
/// over all its connections. The framework's memory quota covers its
/// connections but not their calls' messages: without this, an account that
/// sends large requests on calls that wait, or asks for replies it never
/// reads, keeps all of them in the service. Four of the largest messages
/// fit (one Connect carrying a whole engine configuration among them), and
/// one account's floods stay well within the 64 MiB the service allows them.
inline constexpr size_t kMaxBytesInFlightPerAccount = 16u << 20;
/// The largest request a reflection stream takes: a request names one
/// service, file, symbol or extension (and the host asked for), a few
/// hundred bytes from any real client. Each is echoed in its answer, so a
/// large one would cost the service twice over.
inline constexpr size_t kMaxReflectionRequestBytes = 4096;

/// The bounds above.
struct CallLimits {
  size_t perAccount = kMaxCallsPerAccount;
  size_t ofOthers = kMaxCallsOfOthers;
  size_t bytesPerAccount = kMaxBytesInFlightPerAccount;
  size_t reflectionRequestBytes = kMaxReflectionRequestBytes;
};

/// Counts every call through an interceptor (installed first) and refuses
/// those beyond the bounds.
class CallBounds : public std::enable_shared_from_this<CallBounds> {
 public:
  /// The streams an account's clients hold open now.
  using OpenStreams = std::function<size_t(platform::AccountId)>;

  /// `administrator` is the account the call bounds leave out (its calls
  /// are only counted, for the stop; its bytes in flight are held like any
  /// account's); `openStreams` tells the streams of the others.
  CallBounds(CallLimits limits, platform::AccountId administrator, OpenStreams openStreams)
      : limits_(limits), administrator_(administrator), openStreams_(std::move(openStreams)) {}

  /// The interceptor factory to register with the server. A call counts
  /// from its start until the framework has finished with it; a refused
  /// call is ended by the framework with RESOURCE_EXHAUSTED at once.
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> interceptor();

  /// The refusal of the call `ctx`, which its handler answers without doing
  /// anything; OK for a call within the bounds. `requestBytes` is the size
  /// of the request the call holds from now on, in place of any it held
  /// before (a stream's earlier request, once answered): when it takes the
  /// account past its bytes in flight, the framework ends the call with
  /// RESOURCE_EXHAUSTED and this is the refusal.
  grpc::Status admit(grpc::ServerContextBase* ctx, size_t requestBytes);

  /// Bytes the calls of `account` hold now.
  size_t bytesInFlightForTesting(platform::AccountId account) const {
    std::lock_guard lock(mu_);
    auto it = bytesOf_.find(account);
    return it == bytesOf_.end() ? 0 : it->second;
  }

  /// Waits until no call is in progress, at most `timeout`; true when none is.
  bool waitIdle(std::chrono::milliseconds timeout);

  struct Call;

 private:
  // What a counted call holds: its latest request and its latest reply
  // (a stream writes one message at a time).
  struct Held {
    platform::AccountId account;
    size_t request = 0;
    size_t reply = 0;
  };

  // The refusal text, or none when the call `ctx` of `account` was counted.
  std::optional<std::string> take(const grpc::ServerContextBase* ctx, std::optional<platform::AccountId> account);
  // The call's end: what it held is given back.
  void release(const grpc::ServerContextBase* ctx);
  // Makes `bytes` what the call `ctx` holds of `part`; false (nothing
  // changed) when that takes its account past the bound. A call not counted
  // holds nothing.
  bool hold(const grpc::ServerContextBase* ctx, size_t Held::*part, size_t bytes);
  // Ends the call `ctx` with RESOURCE_EXHAUSTED and `text`, remembered as its refusal.
  void refuse(grpc::ServerContextBase* ctx, const std::string& text);
  std::string bytesRefusal() const;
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
  std::unordered_map<const grpc::ServerContextBase*, Held> held_;
  std::unordered_map<platform::AccountId, size_t> bytesOf_;
  std::unordered_map<const grpc::ServerContextBase*, std::string> refused_;
};

}  // namespace korvald::rpc
