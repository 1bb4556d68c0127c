#pragma once
// Where the RPC server listens: always a loopback address.
#include <cstdint>
#include <string>

#include "platform/result.h"

namespace korvald::rpc {

/// The address used when the configured one is not a host and port.
inline constexpr const char* kDefaultListenAddress = "127.0.0.1:50051";

/// The address the server listens on.
struct ListenAddress {
  /// The address as configured, or the default (for messages).
  std::string requested;
  /// The address actually used ("127.0.0.1:6000", "[::1]:6000").
  std::string address;
  /// The host part without brackets ("127.0.0.1", "::1").
  std::string host;
  /// 0 lets the system choose a free port.
  uint16_t port = 0;
  /// The configured address had no host and was moved to 127.0.0.1.
  bool hostFilledIn = false;
};

/// The listen address for the configured `socketPath`: a value that contains
/// ":" and no "\" is a host and port; anything else (the default pipe name,
/// "localhost") gives 127.0.0.1:50051. An empty host, or the host name
/// localhost (any letter case), means 127.0.0.1, never every interface. A host that is not a loopback address (127.0.0.0/8, ::1)
/// or a port that is not a number up to 65535 is an error: the service has no
/// transport security and must not be reachable from the network.
platform::Result<ListenAddress> listenAddressFor(const std::string& socketPath);

}  // namespace korvald::rpc
