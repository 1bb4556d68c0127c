#include "platform/unique_fd.h"

#include <unistd.h>

namespace platform {

void UniqueFd::reset(int fd) noexcept {
  if (fd < 0) fd = -1;
  // The descriptor is released even when close reports an error, so it is
  // never closed a second time (that could close a reused number).
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  const int fd = release();
  return fd < 0 ? 0 : ::close(fd);
}

bool open_pipe(Pipe& pipe, int flags) {
  int ends[2];
  if (::pipe2(ends, flags) != 0) return false;
  pipe.read.reset(ends[0]);
  pipe.write.reset(ends[1]);
  return true;
}

}  // namespace platform
