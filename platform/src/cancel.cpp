#include "platform/cancel.h"

#include <vector>

namespace platform {

void CancelScope::cancel() {
  std::map<int, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, cb] : callbacks) cb();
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
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

bool CancelScope::wait_for(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return cancelled_; });
}

}  // namespace platform
