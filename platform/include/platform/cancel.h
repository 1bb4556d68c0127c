#pragma once
// A cancellation scope: work bound to it (child processes, waits, readers)
// ends when the scope is cancelled.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

class CancelScope {
 public:
  /// Makes a new scope, not cancelled.
  static std::shared_ptr<CancelScope> make() { return std::make_shared<CancelScope>(); }

  /// Cancels the scope once; callbacks run on the cancelling thread.
  void cancel();
  bool cancelled() const;

  /// Registers a callback run on cancel (at once when already cancelled).
  /// Returns an id for remove_callback.
  int on_cancel(std::function<void()> callback);
  /// Removes a callback; when it is running on another thread, waits until it
  /// has returned, so what it uses may be freed afterwards.
  void remove_callback(int id);

  /// Waits up to `timeout`; returns true when the scope was cancelled.
  bool wait_for(std::chrono::steady_clock::duration timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  int next_id_ = 0;
  std::map<int, std::function<void()>> callbacks_;
  int running_id_ = -1;
  std::thread::id running_thread_;
};

}  // namespace platform
