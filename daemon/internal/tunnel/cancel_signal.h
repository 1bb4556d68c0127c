#pragma once
// A file descriptor that becomes readable when a cancellation scope ends, so
// a poll() on a socket can also wait for the cancellation.
#include <memory>

#include "platform/cancel.h"
#include "platform/unique_fd.h"

namespace korvald::tunnel {

class CancelSignal {
 public:
  /// Watches `scope`; a null scope never signals.
  explicit CancelSignal(std::shared_ptr<platform::CancelScope> scope);
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  /// Readable once the scope is cancelled; -1 when it could not be made.
  int fd() const { return fd_.get(); }
  /// Whether the scope has been cancelled.
  bool cancelled() const { return scope_ && scope_->cancelled(); }

 private:
  std::shared_ptr<platform::CancelScope> scope_;
  platform::UniqueFd fd_;
  int callback_ = -1;
};

}  // namespace korvald::tunnel
