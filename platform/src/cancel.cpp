#include "platform/cancel.h"

namespace platform {

void CancelScope::cancel() {
  std::unique_lock lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  cv_.notify_all();
  // Callbacks run one at a time with the lock released, and the one running
  // is marked, so remove_callback can wait for it: its owner may be about to
  // free what the callback touches.
  while (!callbacks_.empty()) {
    auto node = callbacks_.extract(callbacks_.begin());
    running_id_ = node.key();
    running_thread_ = std::this_thread::get_id();
    lock.unlock();
    node.mapped()();
    lock.lock();
    running_id_ = -1;
    cv_.notify_all();
  }
}

bool CancelScope::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

int CancelScope::on_cancel(std::function<void()> callback) {
  std::unique_lock lock(mu_);
  int id = next_id_++;
  if (cancelled_) {
    lock.unlock();
    callback();
    return id;
  }
  callbacks_.emplace(id, std::move(callback));
  return id;
}

void CancelScope::remove_callback(int id) {
  std::unique_lock lock(mu_);
  callbacks_.erase(id);
  // A callback removing itself (or anything on the cancelling thread) must
  // not wait for itself.
  cv_.wait(lock, [&] { return running_id_ != id || running_thread_ == std::this_thread::get_id(); });
}

bool CancelScope::wait_for(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return cancelled_; });
}

}  // namespace platform
