#include "rate_limited_log.h"

namespace korvald::rpc::admission {

void RateLimitedLog::warn(const std::string& message, logging::Fields fields) {
  const auto now = std::chrono::steady_clock::now();
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    if (now - windowStart_ >= std::chrono::seconds(1)) {
      dropped = dropped_;
      windowStart_ = now;
      used_ = 0;
      dropped_ = 0;
    }
    if (used_ >= kLogEntriesPerSecond) {
      ++dropped_;
      return;
    }
    ++used_;
  }
  if (dropped > 0) log_.warn("RPC connection entries not logged", {{"count", dropped}});
  log_.warn(message, std::move(fields));
}

}  // namespace korvald::rpc::admission
