#pragma once
// Socket addresses as text: one form for every log entry and error that
// names a TCP endpoint.
#ifdef _WIN32
struct sockaddr_storage;  // <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace platform::sockets {

/// An IPv4 or IPv6 address literal with a port.
struct Endpoint {
  std::string ip;
  uint16_t port = 0;
};

/// The numeric address and the port of an IPv4 or IPv6 socket address; an
/// error for any other family.
Result<Endpoint> endpoint_of(const sockaddr_storage& address);

/// "IP:PORT", with an IPv6 address in brackets: "[::1]:5000".
std::string text_of(const Endpoint& endpoint);

}  // namespace platform::sockets
