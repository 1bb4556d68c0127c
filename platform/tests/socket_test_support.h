#pragma once
// Real loopback sockets for the socket owner tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "platform/socket_owner.h"

namespace platform::testing {

/// A socket descriptor closed when the object goes.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int fd() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

/// The local (or, with `peer`, the remote) endpoint of a socket.
inline sockets::Endpoint endpoint_of(int fd, bool peer = false) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto endpoint = sockets::endpoint_of(sa);
  if (rc != 0 || !endpoint) throw std::runtime_error("getsockname failed");
  return *endpoint;
}

inline sockaddr_storage address(const std::string& ip, uint16_t port, socklen_t& len) {
  sockaddr_storage sa{};
  if (ip.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &in->sin_addr);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr);
    len = sizeof *in6;
  }
  return sa;
}

/// A listener on `ip` with a port of the kernel's choice; invalid when the
/// address cannot be bound (no IPv6 here). `dual_stack` clears IPV6_V6ONLY.
inline Socket listen_on(const std::string& ip, bool dual_stack = false) {
  socklen_t len;
  sockaddr_storage sa = address(ip, 0, len);
  Socket s(socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sa.ss_family == AF_INET6) {
    int v6only = dual_stack ? 0 : 1;
    setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (bind(s.fd(), reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(s.fd(), 8) != 0) return Socket();
  return s;
}

/// A client connected to `ip`:`port`.
inline Socket connect_to(const std::string& ip, uint16_t port) {
  socklen_t len;
  sockaddr_storage sa = address(ip, port, len);
  Socket s(socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(s.fd(), reinterpret_cast<sockaddr*>(&sa), len) != 0) throw std::runtime_error("connect failed");
  return s;
}

}  // namespace platform::testing
