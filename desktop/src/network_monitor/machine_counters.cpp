/*
 * Sums the byte counters of every non-loopback interface and saturates at the 64-bit maximum
 * instead of wrapping. read_machine_counters hands the platform's table to sum_of, or gives
 * nothing when the table cannot be read.
 */
#include "machine_counters.h"

#include <limits>

namespace quillon::network_monitor {

namespace {

uint64_t plus(uint64_t a, uint64_t b) {
  // Tests for overflow without causing it: a = max−1 and b = 2 gives max.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

ByteCounters sum_of(const std::vector<platform::net::InterfaceCounters>& table) {
  ByteCounters sum;
  for (const auto& row : table) {
    if (row.loopback) continue;
    sum.received = plus(sum.received, row.received_bytes);
    sum.sent = plus(sum.sent, row.sent_bytes);
  }
  return sum;
}

std::optional<ByteCounters> read_machine_counters() {
  auto table = platform::net::interface_table();
  if (!table) return std::nullopt;
  return sum_of(*table);
}

}  // namespace quillon::network_monitor
