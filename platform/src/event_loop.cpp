/*
 * Wraps Linux epoll behind EventLoop. open() creates an epoll instance and a nonblocking eventfd
 * registered under key 0, and hands both to an EpollLoop that holds them. watch() registers a
 * socket under a caller key. wait() turns ready epoll entries into Event records and drains the
 * eventfd whenever key 0 shows up. wake() writes to that eventfd so that a blocked wait() returns.
 * Small helpers follow for a nonblocking Unix socket pair, a full shutdown, and the process's
 * descriptor limit and count.
 */
#include "platform/event_loop.h"

#include <dirent.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {
namespace {

uint32_t epollEvents(uint32_t events) {
  // EPOLLRDHUP is always requested, so a peer's half-close is reported as kEnded. An events value
  // of 0 still registers the socket for hangups.
  uint32_t e = EPOLLRDHUP;
  if (events & EventLoop::kReadable) e |= EPOLLIN;
  if (events & EventLoop::kWritable) e |= EPOLLOUT;
  return e;
}

class EpollLoop final : public EventLoop {
 public:
  EpollLoop(UniqueFd epoll, UniqueFd wake) : epoll_(std::move(epoll)), wake_(std::move(wake)) {}

  // change picks EPOLL_CTL_MOD for a socket that is already watched and EPOLL_CTL_ADD otherwise.
  // The wrong choice makes epoll_ctl fail, and the method returns false. Key 0 belongs to the wake
  // eventfd, so a socket watched under key 0 also triggers the eventfd read in wait().
  bool watch(NativeSocket socket, uint64_t key, uint32_t events, bool change) override {
    epoll_event ev{};
    ev.events = epollEvents(events);
    ev.data.u64 = key;
    return ::epoll_ctl(epoll_.get(), change ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &ev) == 0;
  }

  void forget(NativeSocket socket) override { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, socket, nullptr); }

  size_t wait(std::span<Event> out, int timeoutMs) override {
    // ready_ is sized to the caller's span, so epoll never reports more entries than out can hold.
    // An empty span gives maxevents 0, which epoll_wait rejects, so the call returns 0.
    ready_.resize(out.size());
    int n = ::epoll_wait(epoll_.get(), ready_.data(), static_cast<int>(ready_.size()), timeoutMs);
    // A timeout, an interrupted wait and a failed wait are all reported as zero events.
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
      const epoll_event& e = ready_[i];
      uint32_t events = 0;
      if (e.events & EPOLLIN) events |= kReadable;
      if (e.events & EPOLLOUT) events |= kWritable;
      if (e.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) events |= kEnded;
      out[i] = {e.data.u64, events};
      // Reading the eventfd resets its counter, so the next wait() blocks again. The key-0 entry
      // is still passed out as an event. A failed nonblocking read is ignored.
      if (e.data.u64 == 0) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
      }
    }
    return static_cast<size_t>(n);
  }

  void wake() override {
    // Each call adds 1 to the eventfd counter, so several wakes before one wait() collapse into a
    // single readable event.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  UniqueFd epoll_;
  UniqueFd wake_;
  std::vector<epoll_event> ready_;
};

}  // namespace

Result<std::unique_ptr<EventLoop>> EventLoop::open() {
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return Error(std::string("epoll: ") + std::strerror(errno));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Error(std::string("eventfd: ") + std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Key 0 is what wait() checks to recognise the wake descriptor.
  ev.data.u64 = 0;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) {
    return Error(std::string("epoll: ") + std::strerror(errno));
  }
  return std::unique_ptr<EventLoop>(std::make_unique<EpollLoop>(std::move(epoll), std::move(wake)));
}

Status socket_pair(UniqueSocket& a, UniqueSocket& b) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
    return Error(std::string("socketpair: ") + std::strerror(errno));
  }
  a.reset(ends[0]);
  b.reset(ends[1]);
  return {};
}

void shut_down(UniqueSocket socket) {
  // shutdown acts on the connection itself, so the peer sees the end even if another descriptor
  // for the same socket stays open.
  if (socket) ::shutdown(socket.get(), SHUT_RDWR);
}

size_t descriptor_limit() {
  rlimit limit{};
  // Falls back to 1024 when the limit cannot be read or is unlimited.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return static_cast<size_t>(limit.rlim_cur);
}

// Counts the entries of /proc/self/fd; if the directory cannot be opened, the count stays 0.
size_t descriptors_open() {
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++n;
    ::closedir(dir);
  }
  return n > 3 ? n - 3 : 0;  // ".", ".." and the folder's own descriptor
}

}  // namespace platform
