#pragma once
// Byte rates as the texts shown to users.
#include <cstdint>
#include <string>

namespace quillon::commands {

/// A rate in bytes per second: "N B/s" below 1024, else one decimal with
/// "KB/s", "MB/s" or "GB/s" (powers of 1024). The decimal is the exact value
/// of the double quotient rounded to the nearest tenth, a tie to even.
std::string format_speed(uint64_t bytes_per_second);

/// The same rule without the GB/s step: rates from 1 GiB/s stay in MB/s
/// (the display texts of `singbox_traffic_stats`).
std::string format_speed_up_to_mb(uint64_t bytes_per_second);

}  // namespace quillon::commands
