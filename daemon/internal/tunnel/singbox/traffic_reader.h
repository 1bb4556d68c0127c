#pragma once
// The sing-box controller's "/traffic" lines.
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvald::tunnel::singbox {

/// One traffic sample: bytes per second up and down since the last one.
struct TrafficSample {
  uint64_t up = 0;
  uint64_t down = 0;
};

/// A line of the stream: trimmed, a leading "data:" dropped, then a JSON
/// object whose unsigned members "up" and "down" count (a missing one counts
/// 0). None for an empty line or one that does not decode.
std::optional<TrafficSample> parseTrafficLine(std::string_view line);

/// How far a byte counter went from `before` to `now`; a counter that went
/// back started anew and counts from 0.
uint64_t counterAdvance(uint64_t before, uint64_t now);

/// The longest line the reader accepts.
inline constexpr size_t kMaxTrafficLine = 64 * 1024;

}  // namespace korvald::tunnel::singbox
