#pragma once
// NetworkMonitor: the machine's whole traffic as rates over the interval
// between two readings of the byte counters, and totals since the first.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "machine_counters.h"

namespace quillon::network_monitor {

/// One sample; upload is the sent counter, download the received one.
struct NetworkSample {
  /// format_speed of upload_speed.
  std::string upload_display;
  /// format_speed of download_speed.
  std::string download_display;
  /// Bytes per second over the last interval.
  uint64_t upload_speed = 0;
  uint64_t download_speed = 0;
  /// Bytes since the first good reading.
  uint64_t total_upload = 0;
  uint64_t total_download = 0;
};

/// Reads the counters; nothing when they cannot be read.
using CounterReader = std::function<std::optional<ByteCounters>()>;
/// The monotonic clock.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

/// The sampler, shared as application state. Safe to use from any thread.
class NetworkMonitor {
 public:
  /// Empty; reads the machine's interface table on the steady clock.
  NetworkMonitor();
  /// Empty; reads with `reader` on `clock` (tests).
  NetworkMonitor(CounterReader reader, MonotonicClock clock);

  /// Reads the counters and measures them against the last good reading.
  /// The first good reading and one less than 0.1 s after the last give
  /// rates of 0. A failed reading gives rates of 0, the totals of the last
  /// good one, and leaves the state as it was, so the next good reading is
  /// measured over the whole gap. Never fails.
  NetworkSample sample_traffic();

 private:
  struct State {
    std::optional<std::chrono::steady_clock::time_point> last_sample_at;
    uint64_t prev_received = 0;
    uint64_t prev_sent = 0;
    uint64_t base_received = 0;
    uint64_t base_sent = 0;
  };

  CounterReader reader_;
  MonotonicClock clock_;
  std::mutex mu_;
  State state_;
};

/// `bytes` over `seconds` cut toward zero; 0 for a negative or undefined
/// quotient, the largest value for one beyond it.
uint64_t rate_of(uint64_t bytes, double seconds);

}  // namespace quillon::network_monitor
