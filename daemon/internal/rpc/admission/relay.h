#pragma once
// Every admitted connection passes through here on its way to the RPC
// framework. The bytes go both ways unchanged; each connection's frames are
// counted as they pass (http2_flood_counter.h), and a connection whose
// caller breaks a bound is closed. Nothing here speaks HTTP/2 itself.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "http2_flood_counter.h"
#include "platform/os_types.h"
#include "platform/result.h"
#include "platform/unique_handle.h"
#include "rate_limited_log.h"

namespace korvald::rpc::admission {

/// Bytes held for each direction of a connection before reading from the
/// other side pauses.
inline constexpr size_t kRelayBufferBytes = 64 * 1024;
/// How long an account's new connections are closed unrelayed after one of
/// its connections was cut off for breaking a bound. A client that keeps to
/// the protocol is never cut off; one that floods and comes back costs the
/// framework every stream it opened each time (each one the framework ends
/// runs on a thread of its own, on threads all callers share): after a
/// pause of 1 s, such a flood still doubled the administrator's answer
/// times on a loaded machine, after 10 s it no longer did.
inline constexpr std::chrono::seconds kPauseAfterCutOff{10};

/// Streams one account may hold open over all its connections, those the
/// framework is still ending included: the calls an account may have in
/// progress (call_bounds.h), room for those the framework is still ending
/// after their client reset them, and for calls beyond them that the call
/// layer is refusing.
/// A stream the framework has not started as a call yet costs it as much as
/// a call, and each one it ends when its connection goes runs on a thread.
inline constexpr size_t kMaxStreamsPerAccount = 256 + 16 + 16;

/// What one connection, or all of an account's, holds in the framework as
/// the relay counts it: streams open and request bytes on them unanswered.
struct StreamLoad {
  size_t streams = 0;
  size_t unansweredBytes = 0;
};

/// The streams and unanswered request bytes each account holds over its
/// relayed connections, as their frames tell: what its clients see, since
/// the relay reads the bytes in the order both ends do. Kept by the relay,
/// its streams read by the call layer from any thread.
class AccountStreams {
 public:
  /// The streams `uid` holds open now.
  size_t of(platform::AccountId uid) const;
  /// What `uid` holds now.
  StreamLoad loadOf(platform::AccountId uid) const;
  /// Moves one connection of `uid` from `before` to `after`; answers what
  /// the account holds now.
  StreamLoad move(platform::AccountId uid, StreamLoad before, StreamLoad after);

 private:
  mutable std::mutex mu_;
  std::unordered_map<platform::AccountId, StreamLoad> load_;
};

/// Relays admitted connections to the framework on a thread of its own.
class Relay {
 public:
  /// Takes the framework's end of a relayed connection (and its ownership)
  /// of account `uid`.
  using HandOff = std::function<void(platform::UniqueSocket frameworkEnd, platform::AccountId uid)>;

  /// Keeps the accounts' open streams and unanswered bytes in `streams`;
  /// `limits.unansweredRequestBytesPerAccount` bounds the bytes of each.
  Relay(HandOff handOff, Http2Limits limits, std::shared_ptr<AccountStreams> streams,
        std::shared_ptr<RateLimitedLog> log);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  /// OK once the relay runs, else why it could not start.
  const platform::Status& started() const { return started_; }

  /// Takes the admitted connection `client` (and its ownership) of account
  /// `uid`. The connection is shut down, not only closed, when it ends here,
  /// so other handles on it see the end; its streams count against the
  /// account until the framework has closed its end of the relay.
  void add(platform::UniqueSocket client, platform::AccountId uid);

  /// Ends the relay and every connection in it; later connections are
  /// closed at once. Once only; later calls do nothing.
  void stop();

  struct Loop;

 private:
  std::unique_ptr<Loop> loop_;
  platform::Status started_;
  std::thread thread_;
};

}  // namespace korvald::rpc::admission
