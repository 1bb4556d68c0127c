/*
 * Connection runs one non-blocking socket on the EventLoop. Incoming bytes are appended to input_
 * and then on_input_ is called. send queues output and writes as much as the socket takes, and the
 * loop is asked for POLLOUT only while output is pending. close unwatches and closes the socket
 * and posts on_closed_. fd_ set to -1 marks a closed connection, and every entry point checks it
 * first.
 */
#include "connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace stand_ins::engine {

Connection::Connection(EventLoop& loop, int fd, std::function<void()> on_input, std::function<void()> on_closed)
    : loop_(loop), fd_(fd), on_input_(std::move(on_input)), on_closed_(std::move(on_closed)) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  // The callback holds this; the destructor and close() unwatch the descriptor before it goes.
  loop_.watch(fd_, POLLIN, [this](short revents) { on_ready(revents); });
}

Connection::~Connection() {
  if (fd_ >= 0) {
    loop_.unwatch(fd_);
    ::close(fd_);
  }
}

void Connection::send(std::string_view data) {
  // After close, data is dropped silently.
  if (fd_ < 0) return;
  output_.append(data);
  write_pending();
}

void Connection::close_after_output() {
  close_when_written_ = true;
  write_pending();
}

void Connection::close() {
  if (fd_ < 0) return;
  loop_.unwatch(fd_);
  ::close(fd_);
  fd_ = -1;
  output_.clear();
  // Posted: the owner may free this object in on_closed, and close() can be
  // called from inside one of its own callbacks.
  loop_.post([this] { on_closed_(); });
}

void Connection::flush_before_exit() {
  if (fd_ < 0 || output_.empty()) return;
  pollfd p{fd_, POLLOUT, 0};
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  // Runs outside the loop: up to 100 ms per poll and about one second in all, stopping at a hard
  // send error; the socket stays open.
  while (!output_.empty() && Clock::now() < deadline && ::poll(&p, 1, 100) >= 0) {
    ssize_t n = ::send(fd_, output_.data(), output_.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    if (n > 0) output_.erase(0, static_cast<size_t>(n));
  }
}

void Connection::write_pending() {
  while (fd_ >= 0 && !output_.empty()) {
    ssize_t n = ::send(fd_, output_.data(), output_.size(), MSG_NOSIGNAL);
    // EINTR retries, EAGAIN waits for POLLOUT, and zero bytes or any other error closes the
    // connection.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      close();
      return;
    }
    output_.erase(0, static_cast<size_t>(n));
  }
  if (fd_ >= 0 && output_.empty() && close_when_written_) {
    ::shutdown(fd_, SHUT_WR);
    close();
    return;
  }
  update_events();
}

void Connection::update_events() {
  if (fd_ >= 0) loop_.set_events(fd_, static_cast<short>(POLLIN | (output_.empty() ? 0 : POLLOUT)));
}

void Connection::on_ready(short revents) {
  if (revents & POLLOUT) write_pending();
  // write_pending may have closed the connection, so the descriptor is checked again before
  // reading.
  if (fd_ < 0) return;
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    char chunk[4096];
    // One recv per readiness event; POLLHUP and POLLERR end up here and close through a zero or
    // failed read.
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      close();
      return;
    }
    input_.append(chunk, static_cast<size_t>(n));
    on_input_();
  }
}

std::optional<std::string> take_line(std::string& buffer) {
  size_t end = buffer.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = buffer.substr(0, end);
  buffer.erase(0, end + 1);
  // "ab\r\ncd" gives "ab" and leaves "cd" in the buffer.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace stand_ins::engine
