#pragma once
// The single-threaded poll loop both engine stand-ins run on: sockets,
// timers and the termination signals are all events of one loop, so the
// stand-ins need no locks.
#include <poll.h>

#include <chrono>
#include <functional>
#include <map>
#include <vector>

namespace stand_ins::engine {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

class EventLoop {
 public:
  /// Called with the ready events (POLLIN, POLLOUT, POLLHUP, ...) of a file.
  using FdCallback = std::function<void(short revents)>;
  using Callback = std::function<void()>;

  /// Blocks SIGTERM and SIGINT and receives them as loop events; ignores
  /// SIGPIPE, so a closed peer is an error value, not the end.
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// Watches `fd` for `events`, replacing an earlier watch of it.
  void watch(int fd, short events, FdCallback callback);
  /// Changes the events of a watched file.
  void set_events(int fd, short events);
  void unwatch(int fd);

  /// Runs `callback` once after `delay`; returns an id for cancel().
  int after(Millis delay, Callback callback);
  /// Runs `callback` every `period`, the first time one period from now.
  int every(Millis period, Callback callback);
  void cancel(int timer_id);
  /// Runs `callback` at the start of the next pass, outside any callback
  /// (used to free what the running callback belongs to).
  void post(Callback callback);

  /// Called with the signal number on SIGTERM or SIGINT.
  void on_signal(std::function<void(int)> callback);

  /// Runs until stop(); returns the status given to it.
  int run();
  void stop(int status);

 private:
  struct Watch {
    short events;
    FdCallback callback;
  };
  struct Timer {
    Clock::time_point due;
    Millis period;  // zero for a one-shot timer
    Callback callback;
  };

  void run_due_timers();
  int poll_timeout_ms() const;

  int signal_fd_ = -1;
  std::function<void(int)> on_signal_;
  std::map<int, Watch> watches_;
  std::map<int, Timer> timers_;
  std::vector<Callback> posted_;
  int next_timer_ = 1;
  bool stopped_ = false;
  int status_ = 0;
};

}  // namespace stand_ins::engine
