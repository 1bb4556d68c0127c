#pragma once
// A TCP listener on 127.0.0.1, as the service opens them for the engines'
// controller and management ports and the stand-in engines for theirs.
#include <cstdint>

#include "platform/unique_handle.h"

namespace platform::sockets {

/// How the listener is made.
struct ListenOptions {
  int backlog = 16;
  /// SOCK_NONBLOCK on the socket.
  bool nonblocking = false;
  /// SO_REUSEADDR before the bind.
  bool reuse_address = false;
};

/// The listening socket (close-on-exec) and the port it listens on; on
/// failure `fd` holds nothing, `step` names the call that failed ("socket", "bind",
/// "listen" or "getsockname") and `error` is its error number (on Windows
/// the WSAGetLastError code).
struct LoopbackListener {
  UniqueSocket fd;
  uint16_t port = 0;
  const char* step = "";
  int error = 0;
};

/// Listens on 127.0.0.1:`port`; port 0 takes one the system picks.
LoopbackListener listen_loopback(uint16_t port, const ListenOptions& options = {});

}  // namespace platform::sockets
