#pragma once
// The owners of loopback TCP sockets, read from the kernel's socket tables.
// The RPC server checks its callers with it, and the desktop program checks
// that the service it talks to is the administrator's.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace platform::sockets {

/// An IPv4 or IPv6 address literal with a port.
struct Endpoint {
  std::string ip;
  uint16_t port = 0;
};

/// Parses "127.0.0.1:5000", "[::1]:5000", "ipv4:127.0.0.1:5000" or
/// "ipv6:[::1]:5000" (the forms gRPC gives as peer addresses).
Result<Endpoint> parse_endpoint(const std::string& text);

/// The owner of the other side of an established TCP connection, given the
/// two endpoints as seen from this side (`local` is ours, `remote` the peer).
Result<uid_t> peer_owner(const Endpoint& local, const Endpoint& remote);

/// The owner of the TCP socket listening on `endpoint`.
Result<uid_t> listener_owner(const Endpoint& endpoint);

}  // namespace platform::sockets
