#pragma once
// The admission layer's one log of refused and closed connections, bounded
// so that a flood of connections cannot flood the log.
#include <chrono>
#include <cstddef>
#include <mutex>

#include "logging/logger.h"

namespace korvald::rpc::admission {

/// Entries written per second, over the accept loop and the relay together.
inline constexpr size_t kLogEntriesPerSecond = 50;

/// A logger that writes at most kLogEntriesPerSecond warnings a second; the
/// count of those left out is logged when the next second begins. Shared by
/// the threads of the admission layer.
class RateLimitedLog {
 public:
  explicit RateLimitedLog(logging::Logger log) : log_(std::move(log)) {}

  /// Writes the warning unless this second's entries are used up.
  void warn(const std::string& message, logging::Fields fields = {});

 private:
  const logging::Logger log_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point windowStart_{};
  size_t used_ = 0;
  size_t dropped_ = 0;
};

}  // namespace korvald::rpc::admission
