#pragma once
// Test support: a listening TCP socket on 127.0.0.1 with a port the system
// chose, and a connection to one.
#include "loopback_port.h"
#include "platform/loopback_listener.h"

namespace korvald::tunnel::testing {

/// The listening socket, or -1; `port` receives its port.
inline int listenOnLoopback(int& port) {
  platform::sockets::LoopbackListener listener = platform::sockets::listen_loopback(0, {.backlog = 16});
  if (listener.fd) port = listener.port;
  return listener.fd.release();
}

/// A socket connected to 127.0.0.1:`port`, or -1.
inline int connectToLoopback(int port) { return platform::testing::connect_loopback(static_cast<uint16_t>(port)); }

}  // namespace korvald::tunnel::testing
