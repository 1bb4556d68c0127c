#pragma once
// The owners of loopback TCP sockets, asked of the kernel. The RPC server
// checks its callers with it, and the desktop program checks that the
// service it talks to is the administrator's.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/result.h"
#include "platform/socket_address.h"

namespace platform::sockets {

/// The other side of a TCP connection: the account that made the socket and
/// the socket's inode (which names it in its holders' descriptor tables).
struct PeerSocket {
  uid_t uid = 0;
  ino_t inode = 0;
  /// The control group of the process that made the socket; 0 when the
  /// system does not say.
  uint64_t group = 0;
};

/// The other side of the established TCP connection `fd` (ours), found with
/// one socket-diagnostics query for exactly that connection. A peer that has
/// closed its socket is an error, never an owner.
Result<PeerSocket> peer_socket(int fd);

/// The owner of the other side of an established TCP connection, given the
/// two endpoints as seen from this side (`local` is ours, `remote` the peer).
Result<uid_t> peer_owner(const Endpoint& local, const Endpoint& remote);

/// Whether process `pid` holds the socket with `inode` among its descriptors
/// (a scan of its descriptor table).
bool process_holds_socket(pid_t pid, ino_t inode);

/// Whether `peer` is a socket of process `pid`. For a child started tied to
/// this process that is one comparison of the socket's group with the
/// child's own (on Windows, the owning process of the connection's TCP table
/// row); for any other process, a scan of its descriptor table.
bool process_holds_socket(pid_t pid, const PeerSocket& peer);

// The listeners' two (socket_listeners.cpp, a scan of the kernel's socket
// tables): for diagnostics only.

/// The owner of the TCP socket listening on `endpoint`.
Result<uid_t> listener_owner(const Endpoint& endpoint);

/// A process holding the TCP socket listening exactly on `endpoint` (a scan
/// of every process's descriptors).
Result<pid_t> listener_process(const Endpoint& endpoint);

}  // namespace platform::sockets
