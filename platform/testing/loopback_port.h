#pragma once
// For tests only: loopback ports and connections to them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "platform/loopback_listener.h"

namespace platform::testing {

/// A port of 127.0.0.1 with nothing listening on it: one the system handed
/// out, closed again.
inline int closed_port() {
  sockets::LoopbackListener listener = sockets::listen_loopback(0, {.backlog = 1});
  return listener.port;
}

/// A socket connected to 127.0.0.1:`port`, or -1.
inline int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace platform::testing
