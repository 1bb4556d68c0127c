/*
 * Opens a TCP listening socket on 127.0.0.1. It reports either the listener with its actual port,
 * or the step that failed with its errno.
 */
#include "platform/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform::sockets {

LoopbackListener listen_loopback(uint16_t port, const ListenOptions& options) {
  LoopbackListener out;
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (options.nonblocking ? SOCK_NONBLOCK : 0), 0));
  const int fd = socket.get();
  if (!socket) {
    out.step = "socket";
    out.error = errno;
    return out;
  }
  if (options.reuse_address) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Binding to the loopback address means only this host can connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    out.step = "bind";
  } else if (::listen(fd, options.backlog) != 0) {
    out.step = "listen";
  } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    out.step = "getsockname";
  } else {
    out.fd = std::move(socket);
    out.port = ntohs(addr.sin_port);
    return out;
  }
  // errno is taken right after the failed call, before anything else can change it.
  out.error = errno;
  return out;
}

}  // namespace platform::sockets
