#include "tunnel/cancel_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace korvald::tunnel {

CancelSignal::CancelSignal(std::shared_ptr<platform::CancelScope> scope) : scope_(std::move(scope)) {
  fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd_ || !scope_) return;
  int fd = fd_.get();
  callback_ = scope_->on_cancel([fd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
}

CancelSignal::~CancelSignal() {
  // remove_callback waits for a running callback, so the descriptor is
  // never written after it is closed.
  if (scope_ && callback_ >= 0) scope_->remove_callback(callback_);
}

}  // namespace korvald::tunnel
