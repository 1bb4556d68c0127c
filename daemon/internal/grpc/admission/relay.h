#pragma once
// Every admitted connection passes through here on its way to the RPC
// framework. The bytes go both ways unchanged; each connection's frames are
// counted as they pass (http2_flood_counter.h), and a connection whose
// caller breaks a bound is closed. Nothing here speaks HTTP/2 itself.
#include <functional>
#include <memory>
#include <thread>

#include "http2_flood_counter.h"
#include "platform/os_types.h"
#include "platform/result.h"
#include "platform/unique_handle.h"
#include "rate_limited_log.h"

namespace korvald::rpc::admission {

/// Bytes held for each direction of a connection before reading from the
/// other side pauses.
inline constexpr size_t kRelayBufferBytes = 64 * 1024;
/// Streams one account may hold open over all its connections, those the
/// framework is still ending included: the calls an account may have in
/// progress (call_bounds.h), and room for calls beyond them that the call
/// layer is refusing.
/// A stream the framework has not started as a call yet costs it as much as
/// a call, and each one it ends when its connection goes runs on a thread.
inline constexpr size_t kMaxStreamsPerAccount = 256 + 16 + 16;

/// Relays admitted connections to the framework on a thread of its own.
class Relay {
 public:
  /// Takes the framework's end of a relayed connection (and its ownership)
  /// of account `uid`.
  using HandOff = std::function<void(platform::UniqueSocket frameworkEnd, platform::AccountId uid)>;

  Relay(HandOff handOff, Http2Limits limits, std::shared_ptr<RateLimitedLog> log);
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
