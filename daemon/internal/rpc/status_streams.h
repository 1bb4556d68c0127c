#pragma once
// The queues of the status streams that are open, so a stopping service can
// end them instead of waiting for their clients to leave.
#include <memory>
#include <mutex>
#include <set>

#include "tunnel/event_queue.h"

namespace korvald::rpc {

/// The open status streams' queues.
class StatusStreams {
 public:
  /// Registers the queue of a stream that begins; false once closing, when
  /// the queue is closed at once.
  bool open(const std::shared_ptr<tunnel::EventQueue>& queue);
  /// Forgets the queue of a stream that ended.
  void close(const std::shared_ptr<tunnel::EventQueue>& queue);
  /// Closes every registered queue, which wakes its stream, and refuses
  /// streams that begin later.
  void closeAll();

 private:
  std::mutex mu_;
  bool closing_ = false;
  std::set<std::shared_ptr<tunnel::EventQueue>> open_;
};

}  // namespace korvald::rpc
