#pragma once
// The machine's interface table: the byte counters of every network
// interface, read without starting a program (Windows: the IP helper's
// interface table; here the kernel's /proc/net/dev).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform::net {

/// One interface's counters since it came up.
struct InterfaceCounters {
  std::string name;
  /// The loopback interface, whose traffic never leaves the machine.
  bool loopback = false;
  uint64_t received_bytes = 0;
  uint64_t sent_bytes = 0;
  /// The interface index the routing tools take; 0 when not known (a
  /// table read from a file).
  uint32_t index = 0;
  bool operator==(const InterfaceCounters&) const = default;
};

/// Every network interface of this machine with its counters, in the
/// table's order.
Result<std::vector<InterfaceCounters>> interface_table();

#ifndef _WIN32
/// The same from `path`, a file in /proc/net/dev's layout; an error for a
/// file that cannot be read or a line that does not read, never a partial
/// table.
Result<std::vector<InterfaceCounters>> read_interface_table(const std::string& path);
#endif

}  // namespace platform::net
