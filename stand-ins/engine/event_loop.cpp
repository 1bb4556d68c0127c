/*
 * Runs a single-threaded poll loop. Each pass runs the posted callbacks, polls the watched
 * descriptors with a timeout taken from the nearest timer, dispatches the ready descriptors, then
 * runs the due timers. SIGTERM and SIGINT arrive through a signalfd that is watched like any other
 * descriptor. Callbacks may watch, unwatch, cancel, post or stop mid-pass, because each dispatch
 * step looks its entry up again and copies the callback before calling it.
 */
#include "event_loop.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace stand_ins::engine {

EventLoop::EventLoop() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocking keeps the default action from ending the process, so the signals wait in the signalfd
  // until they are read.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd_ < 0) throw std::runtime_error("signalfd failed");
  watch(signal_fd_, POLLIN, [this](short) {
    signalfd_siginfo info{};
    // Reads until the nonblocking descriptor has no whole record left, so every pending signal is
    // handled in one wake-up.
    while (::read(signal_fd_, &info, sizeof info) == sizeof info) {
      if (on_signal_) {
        on_signal_(static_cast<int>(info.ssi_signo));
      } else {
        stop(0);
      }
    }
  });
}

EventLoop::~EventLoop() { ::close(signal_fd_); }

void EventLoop::watch(int fd, short events, FdCallback callback) { watches_[fd] = {events, std::move(callback)}; }

void EventLoop::set_events(int fd, short events) {
  if (auto it = watches_.find(fd); it != watches_.end()) it->second.events = events;
}

void EventLoop::unwatch(int fd) { watches_.erase(fd); }

int EventLoop::after(Millis delay, Callback callback) {
  timers_[next_timer_] = {Clock::now() + delay, Millis(0), std::move(callback)};
  return next_timer_++;
}

int EventLoop::every(Millis period, Callback callback) {
  // A zero period would mark the timer as one-shot, so any non-positive period becomes 1 ms.
  if (period <= Millis(0)) period = Millis(1);
  timers_[next_timer_] = {Clock::now() + period, period, std::move(callback)};
  return next_timer_++;
}

void EventLoop::cancel(int timer_id) { timers_.erase(timer_id); }

void EventLoop::post(Callback callback) { posted_.push_back(std::move(callback)); }

void EventLoop::on_signal(std::function<void(int)> callback) { on_signal_ = std::move(callback); }

void EventLoop::stop(int status) {
  // Only the first stop() sets the status.
  if (stopped_) return;
  stopped_ = true;
  status_ = status;
}

int EventLoop::poll_timeout_ms() const {
  if (!posted_.empty()) return 0;
  if (timers_.empty()) return -1;
  Clock::time_point first = timers_.begin()->second.due;
  for (const auto& [id, timer] : timers_) first = std::min(first, timer.due);
  // Rounded up so the wait never ends before the timer is due: with 0.4 ms left this gives 1
  // rather than a 0 that would spin.
  auto wait = std::chrono::ceil<Millis>(first - Clock::now()).count();
  return wait < 0 ? 0 : static_cast<int>(wait);
}

void EventLoop::run_due_timers() {
  const Clock::time_point now = Clock::now();
  std::vector<int> due;
  // Ids are collected first because callbacks may add or cancel timers while the map is walked;
  // timers added now wait for the next pass.
  for (const auto& [id, timer] : timers_) {
    if (timer.due <= now) due.push_back(id);
  }
  for (int id : due) {
    auto it = timers_.find(id);
    if (it == timers_.end() || stopped_) continue;  // cancelled by an earlier callback
    Callback callback = it->second.callback;
    if (it->second.period > Millis(0)) {
      // Advanced from the old due time, not from now, so the period does not drift; a timer late
      // by several periods stays overdue and fires again on the next passes.
      it->second.due += it->second.period;
    } else {
      timers_.erase(it);
    }
    callback();
  }
}

int EventLoop::run() {
  while (!stopped_) {
    std::vector<Callback> posted;
    // Swapped out so that callbacks posted while these run wait for the next pass.
    posted.swap(posted_);
    for (auto& callback : posted) callback();
    if (stopped_) break;

    std::vector<pollfd> fds;
    for (const auto& [fd, w] : watches_) fds.push_back({fd, w.events, 0});
    int n = ::poll(fds.data(), fds.size(), poll_timeout_ms());
    // On EINTR every revents is still zero, so the pass goes straight on to the timers.
    if (n < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    for (const pollfd& p : fds) {
      if (stopped_) break;
      if (p.revents == 0) continue;
      auto it = watches_.find(p.fd);
      if (it == watches_.end()) continue;  // unwatched by an earlier callback
      // Copied because the callback may unwatch or rewatch its own descriptor.
      FdCallback callback = it->second.callback;
      callback(p.revents);
    }
    if (!stopped_) run_due_timers();
  }
  return status_;
}

}  // namespace stand_ins::engine
