#pragma once
// Which process holds the other end of a loopback TCP connection. The
// tunnel service takes its engine's management connection only from the
// engine itself (on Windows the owning process of a TCP table row).
#include "platform/os_types.h"
#include "platform/result.h"

namespace platform::sockets {

/// Whether process `pid` holds the other end of the connected loopback TCP
/// socket `fd`. An error when the other end is not found (it closed, or it
/// is not on this machine).
Result<bool> peer_held_by(NativeSocket fd, ProcessId pid);

}  // namespace platform::sockets
