/*
 * Turns successive byte-counter readings into upload and download rates and totals. sample_traffic
 * calls the injected reader outside the mutex, then compares the result with State while holding
 * the lock. base_* holds the first good reading, for totals; prev_* and last_sample_at hold the
 * last reading that produced rates.
 */
#include "network_monitor.h"

#include <limits>

#include "format_speed.h"

namespace quillon::network_monitor {

namespace {

// A counter that went down gives 0 instead of wrapping: minus(500, 1000) is 0.
uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

NetworkSample still(uint64_t total_upload, uint64_t total_download) {
  NetworkSample sample;
  sample.upload_display = commands::format_speed(0);
  sample.download_display = commands::format_speed(0);
  sample.total_upload = total_upload;
  sample.total_download = total_download;
  return sample;
}

}  // namespace

uint64_t rate_of(uint64_t bytes, double seconds) {
  const double quotient = static_cast<double>(bytes) / seconds;
  // Negative seconds and 0/0 both land here.
  if (!(quotient > 0)) return 0;  // also NaN
  // 2^64 is exact as a double; every double below it fits.
  if (quotient >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  // Cuts toward zero: 2047 bytes over 2.0 s is 1023.5, read as 1023.
  return static_cast<uint64_t>(quotient);
}

NetworkMonitor::NetworkMonitor() : NetworkMonitor(read_machine_counters, std::chrono::steady_clock::now) {}

NetworkMonitor::NetworkMonitor(CounterReader reader, MonotonicClock clock)
    : reader_(std::move(reader)), clock_(std::move(clock)) {}

NetworkSample NetworkMonitor::sample_traffic() {
  // The counters are read before the lock is taken.
  const std::optional<ByteCounters> read = reader_();

  std::lock_guard lock(mu_);
  State& s = state_;
  if (!read) {
    if (!s.last_sample_at) return still(0, 0);
    // State stays as it was, so the totals repeat those of the last good reading.
    return still(minus(s.prev_sent, s.base_sent), minus(s.prev_received, s.base_received));
  }
  if (!s.last_sample_at) {
    // The first good reading fixes the base for totals and the starting point for rates.
    s.prev_received = s.base_received = read->received;
    s.prev_sent = s.base_sent = read->sent;
    s.last_sample_at = clock_();
    return still(0, 0);
  }

  const double elapsed = std::chrono::duration<double>(clock_() - *s.last_sample_at).count();
  const uint64_t total_upload = minus(read->sent, s.base_sent);
  const uint64_t total_download = minus(read->received, s.base_received);
  // A reading that comes too soon keeps prev_* and last_sample_at. So 100 bytes at 50 ms, then
  // 1100 at 1000 ms, give 1100 B/s over the full second.
  if (elapsed < 0.1) return still(total_upload, total_download);

  NetworkSample sample;
  sample.upload_speed = rate_of(minus(read->sent, s.prev_sent), elapsed);
  sample.download_speed = rate_of(minus(read->received, s.prev_received), elapsed);
  sample.total_upload = total_upload;
  sample.total_download = total_download;
  sample.upload_display = commands::format_speed(sample.upload_speed);
  sample.download_display = commands::format_speed(sample.download_speed);
  s.prev_received = read->received;
  s.prev_sent = read->sent;
  s.last_sample_at = clock_();
  return sample;
}

}  // namespace quillon::network_monitor
