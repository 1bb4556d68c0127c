#pragma once
// Test support: another process on the machine that takes the OpenVPN
// management port first.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tunnel/loopback_listener_test_support.h"

namespace korvald::tunnel::openvpn::testing {

// What every test of the tunnel shares.
using namespace tunnel::testing;

/// A child process that connects to 127.0.0.1:`port` (as `account`, when
/// given), poses as the engine by asking for the password, and reports what
/// it is sent until the connection closes (or 5 s pass).
class Squatter {
 public:
  explicit Squatter(int port, std::optional<uid_t> account = std::nullopt) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      if (account && (::setgid(*account) != 0 || ::setuid(*account) != 0)) ::_exit(10);
      int fd = connectToLoopback(port);
      if (fd < 0) ::_exit(11);
      [[maybe_unused]] ssize_t sent = ::send(fd, "ENTER PASSWORD:", 15, MSG_NOSIGNAL);
      [[maybe_unused]] ssize_t ready = ::write(fds[1], "+", 1);
      char buf[256];
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, 5000) > 0) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) ::_exit(0);
        [[maybe_unused]] ssize_t w = ::write(fds[1], buf, static_cast<size_t>(n));
      }
      ::_exit(12);
    }
    ::close(fds[1]);
    from_ = fds[0];
    char c;
    connected_ = ::read(from_, &c, 1) == 1;
  }
  ~Squatter() {
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;

  /// Whether it reached the port.
  bool connected() const { return connected_; }

  struct Outcome {
    /// Every byte it was sent.
    std::string sent;
    /// The other side closed its connection (it did not give up waiting).
    bool closed = false;
  };
  /// Waits for it to end.
  Outcome outcome() {
    Outcome out;
    char buf[256];
    for (ssize_t n; (n = ::read(from_, buf, sizeof buf)) > 0;) out.sent.append(buf, static_cast<size_t>(n));
    int status = -1;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    out.closed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
  }

 private:
  pid_t pid_ = -1;
  int from_ = -1;
  bool connected_ = false;
};

}  // namespace korvald::tunnel::openvpn::testing
