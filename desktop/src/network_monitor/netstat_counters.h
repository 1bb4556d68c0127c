#pragma once
// The machine's byte counters as the Windows tool "netstat -e" prints them.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillon::network_monitor {

/// Bytes received and sent over all interfaces since the machine started.
struct ByteCounters {
  uint64_t received = 0;
  uint64_t sent = 0;
  bool operator==(const ByteCounters&) const = default;
};

/// The counters of the first line of `output` that begins with "Bytes" and
/// has at least two numbers after it; nothing when there is no such line or
/// one of its two numbers is not an unsigned decimal.
std::optional<ByteCounters> parse_netstat_counters(std::string_view output);

/// Runs "netstat -e" without a console window and parses its output;
/// nothing when the tool cannot be run or its output holds no counters.
std::optional<ByteCounters> read_netstat_counters();

}  // namespace quillon::network_monitor
