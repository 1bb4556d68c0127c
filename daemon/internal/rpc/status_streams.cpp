/*
 * Keeps the open streams' queues under one mutex; closeAll latches closing_, so after it the set
 * only shrinks.
 */
#include "status_streams.h"

namespace korvald::rpc {

bool StatusStreams::open(const std::shared_ptr<tunnel::EventQueue>& queue) {
  std::lock_guard lock(mu_);
  if (closing_) {
    // Closed even when refused, so the queue's Closed() already holds for its owner.
    queue->Close();
    return false;
  }
  open_.insert(queue);
  return true;
}

void StatusStreams::close(const std::shared_ptr<tunnel::EventQueue>& queue) {
  std::lock_guard lock(mu_);
  open_.erase(queue);
}

void StatusStreams::closeAll() {
  std::lock_guard lock(mu_);
  closing_ = true;
  for (const auto& queue : open_) queue->Close();
  open_.clear();
}

}  // namespace korvald::rpc
