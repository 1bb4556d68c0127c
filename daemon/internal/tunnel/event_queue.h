#pragma once
// A subscriber's bounded queue of events: offering never waits, and an
// event for a full queue is dropped for that subscriber only.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "tunnel/state.h"

namespace korvald::tunnel {

class EventQueue {
 public:
  explicit EventQueue(size_t room) : room_(room) {}
  /// `wake` runs (outside the queue's lock) after each event added and once
  /// closed, for a reader that waits for events instead of blocking in Pop.
  EventQueue(size_t room, std::function<void()> wake) : room_(room), wake_(std::move(wake)) {}

  /// Adds the event when there is room; false when it was dropped.
  bool TryPush(const StatusEvent& ev) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= room_) return false;
      items_.push_back(ev);
    }
    cv_.notify_one();
    if (wake_) wake_();
    return true;
  }

  /// Waits up to `timeout` for an event; none on time-out or once closed
  /// and empty.
  std::optional<StatusEvent> Pop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    StatusEvent ev = std::move(items_.front());
    items_.pop_front();
    return ev;
  }

  /// Wakes every waiter; later pushes are dropped.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    if (wake_) wake_();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  const size_t room_;
  const std::function<void()> wake_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<StatusEvent> items_;
  bool closed_ = false;
};

}  // namespace korvald::tunnel
