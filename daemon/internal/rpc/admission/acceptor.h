#pragma once
// The service's own accept loop: every connection's caller is checked once,
// before it reaches the RPC framework; admitted connections are handed to
// the framework as descriptors, refused ones get their answer and are
// closed. Connections are bounded per account and in all, and a full
// descriptor table never stops the loop.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "caller_check.h"
#include "platform/os_types.h"
#include "platform/unique_fd.h"
#include "platform/unique_handle.h"
#include "rate_limited_log.h"

namespace korvald::rpc::admission {

/// New connections per second of one account other than the administrator,
/// after a burst that fills its connections at once and some more
/// (ConnectionLimits). The desktop program opens a connection for each
/// connect and disconnect and shares one for its status reads: a few a
/// minute. A client that is cut off or refused and comes back at once would
/// otherwise cost the service a framework connection or an answer each
/// time, thousands a second, on threads every caller shares.
inline constexpr size_t kNewConnectionsPerSecond = 8;

/// The bounds of the connections the service keeps open.
struct ConnectionLimits {
  /// Admitted connections of one account.
  size_t perAccount = 32;
  /// Admitted connections in all.
  size_t total = 128;
  /// Admitted connections of every account but the administrator's,
  /// together: the last kAdministratorReserve of `total` stay the
  /// administrator's.
  size_t othersTotal = 128 - 16;
  /// New connections of one account other than the administrator, admitted
  /// or not: `newBurst` at once, then `newPerSecond` a second. Beyond these
  /// a connection is closed after the one lookup of its caller, before the
  /// account's membership is looked up, a refusal is answered or the
  /// framework sees it; while the account has a refusal slot free (below),
  /// it is first held unread for `turnedAwayTime`.
  size_t newPerSecond = kNewConnectionsPerSecond;
  size_t newBurst = 32 + kNewConnectionsPerSecond;
  /// A client that comes back as soon as its connection is closed otherwise
  /// costs the loop a connection every few microseconds (thousands a second
  /// from one client), and the administrator's new connections wait behind
  /// them on a loaded machine; held, each of its tries waits this long.
  std::chrono::milliseconds turnedAwayTime{1000};
  /// Refused connections still being answered, or turned away and held, of
  /// one account and in all; beyond these such a connection is closed at
  /// once.
  size_t refusingPerAccount = 4;
  size_t refusingTotal = 32;
  /// The longest a refused connection stays open, and the most read from it.
  std::chrono::milliseconds refusalTime{2000};
  size_t refusalBytes = 16 * 1024;
};

/// Descriptors one admitted connection holds: the caller's socket, the accept
/// loop's duplicate of it and both ends of the relay to the framework. The
/// one count of them, for the bounds here and the server's start.
inline constexpr size_t kDescriptorsPerConnection = 4;

/// Connection slots only the administrator's connections take.
inline constexpr size_t kAdministratorReserve = 16;

/// The bounds for a process allowed `descriptors` open descriptors: each
/// admitted connection holds kDescriptorsPerConnection, and room is kept for
/// everything else.
ConnectionLimits limitsFor(size_t descriptors);

/// Runs the accept loop on a thread of its own from `start` until `stop`.
class Acceptor {
 public:
  /// Takes an admitted connection's descriptor (and its ownership) and the
  /// caller's account.
  using HandOff = std::function<void(platform::UniqueSocket fd, platform::AccountId uid)>;

  /// Starts accepting on the listening socket `listener` (taken over); see
  /// started() for whether the loop runs.
  Acceptor(platform::UniqueFd listener, std::shared_ptr<const CallerCheck> check, HandOff handOff, ConnectionLimits limits,
           std::shared_ptr<RateLimitedLog> log);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  /// Stops accepting, closes the listener and every refused connection still
  /// open; admitted connections stay with the framework. Once only.
  void stop();

  /// Admitted connections now open.
  size_t admittedConnectionsForTesting() const { return admitted_.load(); }

  /// OK once the loop is accepting, else why it could not start (the
  /// listener is then closed).
  const platform::Status& started() const { return started_; }

  struct Loop;

 private:
  std::unique_ptr<Loop> loop_;
  std::atomic<size_t> admitted_{0};
  platform::Status started_;
  std::thread thread_;
};

}  // namespace korvald::rpc::admission
