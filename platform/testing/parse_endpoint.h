#pragma once
// For tests only: the peer addresses gRPC reports, read back as endpoints.
#include <string>

#include "platform/result.h"
#include "platform/socket_address.h"

namespace platform::sockets {

/// Parses "127.0.0.1:5000", "[::1]:5000", "ipv4:127.0.0.1:5000" or
/// "ipv6:[::1]:5000" (the forms gRPC gives as peer addresses).
Result<Endpoint> parse_endpoint(const std::string& text);

}  // namespace platform::sockets
