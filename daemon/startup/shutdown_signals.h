#pragma once
// Console shutdown notifications: interrupt and terminate, delivered by name
// to queues that hold one each.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvald::startup {

/// A queue with room for one notification; while it is full, later ones are
/// dropped.
class NotificationQueue {
 public:
  /// Adds `name` unless the queue is full; returns whether it was added.
  bool offer(const std::string& name);
  /// Waits for the notification and takes it.
  std::string wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> slot_;
};

/// A source of shutdown notifications.
class ShutdownNotifications {
 public:
  virtual ~ShutdownNotifications() = default;
  /// Starts delivering to `queue`, for the life of the source.
  virtual void notify(std::shared_ptr<NotificationQueue> queue) = 0;
};

/// The process's own signals: SIGINT arrives as "interrupt"; SIGTERM and
/// SIGHUP (the console going away) as "terminated". From the first `notify`
/// on, these signals no longer end the process.
ShutdownNotifications& processSignals();

}  // namespace korvald::startup
