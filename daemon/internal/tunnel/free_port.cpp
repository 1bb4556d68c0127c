/*
 * Returns a loopback TCP port that the system assigns when asked to listen on port 0.
 */
#include "tunnel/free_port.h"

#include <unistd.h>

#include "platform/loopback_listener.h"
#include "platform/sys_error.h"

namespace korvald::tunnel {

platform::Result<int> getFreePort() {
  platform::sockets::LoopbackListener listener = platform::sockets::listen_loopback(0, {.backlog = 1});
  // A listener with no descriptor means listening failed, and its error is passed on.
  if (!listener.fd) return platform::sys_error("listen tcp 127.0.0.1:0", listener.error, platform::Reason::AsGiven);
  return static_cast<int>(listener.port);
}

}  // namespace korvald::tunnel
