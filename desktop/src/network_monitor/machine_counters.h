#pragma once
// The machine's whole traffic so far: the byte counters of every network
// interface but loopback, summed.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/interface_table.h"

namespace quillon::network_monitor {

/// Bytes received and sent over all interfaces but loopback.
struct ByteCounters {
  uint64_t received = 0;
  uint64_t sent = 0;
  bool operator==(const ByteCounters&) const = default;
};

/// The sums of `table`'s counters, loopback left out (its traffic never
/// leaves the machine); a sum beyond 64 bits stays at the largest value.
ByteCounters sum_of(const std::vector<platform::net::InterfaceCounters>& table);

/// The sums of the platform's interface table, read without starting a
/// program; nothing when the table cannot be read.
std::optional<ByteCounters> read_machine_counters();

}  // namespace quillon::network_monitor
