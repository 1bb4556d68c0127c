#pragma once
// The one owner of a file descriptor, and the retry of a system call that a
// signal interrupted.
#include <cerrno>
#include <utility>

namespace platform {

/// Owns one open descriptor and closes it exactly once: when it is reset,
/// assigned over or destroyed. Move-only; -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  /// Gives the descriptor up unclosed, to an owner that closes it itself.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  /// Closes the descriptor held (unless it is `fd` itself) and holds `fd`.
  void reset(int fd = -1) noexcept;
  /// Closes the descriptor now and tells how that went: 0, or -1 with errno
  /// set (a writer learns so that its data did not reach the file).
  int close() noexcept;

 private:
  int fd_ = -1;
};

/// Both ends of a pipe.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

/// A new pipe, made with pipe2 and `flags`; false (errno set) when the
/// system has none to give.
bool open_pipe(Pipe& pipe, int flags);

/// Calls `call` again for as long as it fails with EINTR, and returns its
/// last result. Never for close: a close that reports EINTR has released the
/// descriptor all the same.
template <class Call>
auto retry_on_eintr(Call&& call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

}  // namespace platform
