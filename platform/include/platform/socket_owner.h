#pragma once
// The owners of loopback TCP sockets, asked of the kernel. The RPC server
// checks its callers with it, and the desktop program checks that the
// service it talks to is the administrator's.
#include <cstdint>
#include <string>

#include "platform/os_types.h"
#include "platform/result.h"
#include "platform/socket_address.h"

namespace platform::sockets {

/// The other side of a TCP connection: the account that made the socket and
/// the socket's inode (which names it in its holders' descriptor tables).
struct PeerSocket {
  AccountId uid{};
#ifdef _WIN32
  /// The process that owns the socket (the owning process of its TCP table
  /// row); 0 when the system does not say.
  ProcessId process = 0;
#else
  ino_t inode = 0;
#endif
  /// The control group of the process that made the socket; 0 when the
  /// system does not say.
  uint64_t group = 0;
};

/// The other side of the established TCP connection `fd` (ours), found with
/// one socket-diagnostics query for exactly that connection. A peer that has
/// closed its socket is an error, never an owner.
Result<PeerSocket> peer_socket(NativeSocket fd);

/// The owner of the other side of an established TCP connection, given the
/// two endpoints as seen from this side (`local` is ours, `remote` the peer).
Result<AccountId> peer_owner(const Endpoint& local, const Endpoint& remote);

#ifndef _WIN32
/// Whether process `pid` holds the socket with `inode` among its descriptors
/// (a scan of its descriptor table).
bool process_holds_socket(ProcessId pid, ino_t inode);
#endif

/// Whether `peer` is a socket of process `pid`. For a child started tied to
/// this process that is one comparison of the socket's group with the
/// child's own (on Windows, the owning process of the connection's TCP table
/// row); for any other process, a scan of its descriptor table.
bool process_holds_socket(ProcessId pid, const PeerSocket& peer);

// The listeners' two (socket_listeners.cpp, a scan of the kernel's socket
// tables): for diagnostics only.

/// The owner of the TCP socket listening on `endpoint`.
Result<AccountId> listener_owner(const Endpoint& endpoint);

/// A process holding the TCP socket listening exactly on `endpoint` (a scan
/// of every process's descriptors).
Result<ProcessId> listener_process(const Endpoint& endpoint);

}  // namespace platform::sockets
