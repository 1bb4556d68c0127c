#pragma once
// A free loopback TCP port, for the engine's controller and management port.
#include "platform/result.h"

namespace korvald::tunnel {

/// Listens on 127.0.0.1 port 0, takes the port the system assigned and
/// closes the listener. The port is free at that moment only.
platform::Result<int> getFreePort();

}  // namespace korvald::tunnel
