#pragma once
// The machine's own network addresses.
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform::net {

/// The IP addresses of every network interface of this machine, loopback
/// included, as literals without a zone ("192.0.2.7", "fe80::1"); each once.
Result<std::vector<std::string>> local_addresses();

}  // namespace platform::net
