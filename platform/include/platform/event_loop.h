#pragma once
// Waiting on many sockets at once, with a wake-up that another thread can
// ring, and the descriptor bookkeeping a server of many connections needs.
// Here an epoll set and an eventfd; the Windows form has its own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/os_types.h"
#include "platform/result.h"
#include "platform/unique_handle.h"

namespace platform {

/// One readiness set. Sockets are named by a key of the caller's; key 0 is
/// the wake-up's own.
class EventLoop {
 public:
  /// What a socket is watched for, and what a wait reports.
  enum Events : uint32_t { kReadable = 1, kWritable = 2, kEnded = 4 };
  struct Event {
    uint64_t key;
    uint32_t events;
  };

  /// A new, empty set with its wake-up; an error when the system has none.
  static Result<std::unique_ptr<EventLoop>> open();
  virtual ~EventLoop() = default;

  /// Watches `socket` under `key` (not 0) for `events` (kEnded is always
  /// reported); `change` when it is watched already. False on failure.
  virtual bool watch(NativeSocket socket, uint64_t key, uint32_t events, bool change) = 0;
  /// Stops watching `socket` (before it is closed).
  virtual void forget(NativeSocket socket) = 0;
  /// Waits up to `timeoutMs` (-1 for ever) and fills `out`; answers how many
  /// events came. A ring of the wake-up comes as key 0, once per wait.
  virtual size_t wait(std::span<Event> out, int timeoutMs) = 0;
  /// Rings the wake-up; safe from any thread.
  virtual void wake() = 0;
};

/// Two connected stream sockets, both non-blocking and not inherited by
/// children; an error when the system has none to give.
Status socket_pair(UniqueSocket& a, UniqueSocket& b);

/// Shuts `socket` down both ways, so that every other handle on it sees
/// the end, and closes it.
void shut_down(UniqueSocket socket);

/// Descriptors (handles) this process may hold at once, and those it holds.
size_t descriptor_limit();
size_t descriptors_open();

}  // namespace platform
