#include "platform/socket_process.h"

#include "platform/socket_owner.h"

namespace platform::sockets {

Result<bool> peer_held_by(int fd, pid_t pid) {
  auto peer = peer_socket(fd);
  if (!peer) return peer.error();
  return process_holds_socket(pid, *peer);
}

}  // namespace platform::sockets
