#pragma once
// Every admitted connection passes through here on its way to the RPC
// framework: the HTTP/2 frames the caller sends are counted before the
// framework sees them, so floods the framework of this version does not
// bound (streams opened and reset at once, header blocks that never end,
// more streams than it allows) close the connection instead of filling the
// service's memory and threads. The calls of one account are bounded here
// too, and a call beyond a bound is answered RESOURCE_EXHAUSTED by name.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "logging/logger.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace korvald::rpc::admission {

/// The bounds one connection's frames and one account's calls are held to.
struct FrameLimits {
  /// Calls open at once on one connection (what the framework is told to
  /// allow; a client that opens more is misbehaving).
  size_t streamsPerConnection = 256;
  /// Calls open at once of one account, over all its connections.
  size_t callsPerAccount = 256;
  /// Calls open at once of every account but the administrator's, so the
  /// administrator's calls always find room.
  size_t callsOfOthers = 768;
  /// Streams one connection may end early (or have refused) per second.
  size_t resetsPerSecond = 100;
  /// Settings and pings one connection may send per second.
  size_t controlPerSecond = 200;
  /// The largest header block (HEADERS and its CONTINUATION frames).
  size_t headerBlockBytes = 32 * 1024;
  /// Connections of one account, and in all, the framework still holds,
  /// those the caller has left included: it lets go of a connection only
  /// once it has run down the connection's calls.
  size_t connectionsPerAccount = 32;
  size_t connections = 128;
  /// Bytes held for each direction of a connection before reading pauses.
  size_t bufferBytes = 64 * 1024;
};

/// Relays admitted connections to the framework on a thread of its own.
class FrameGuard {
 public:
  /// Takes the framework's end of a relayed connection (and its ownership)
  /// of account `uid`.
  using HandOff = std::function<void(platform::UniqueFd fd, uid_t uid)>;

  FrameGuard(HandOff handOff, FrameLimits limits, logging::Logger log);
  ~FrameGuard();
  FrameGuard(const FrameGuard&) = delete;
  FrameGuard& operator=(const FrameGuard&) = delete;

  /// OK once the relay runs, else why it could not start.
  const platform::Status& started() const { return started_; }

  /// Takes the admitted connection `fd` (and its ownership) of account `uid`.
  /// The connection is shut down, not only closed, when it ends here, so
  /// other handles on it see the end.
  void add(platform::UniqueFd fd, uid_t uid);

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
