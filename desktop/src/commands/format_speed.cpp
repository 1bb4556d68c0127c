#include "format_speed.h"

#include <cmath>
#include <cstdio>

namespace quillon::commands {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = kKiB * 1024;
constexpr uint64_t kGiB = kMiB * 1024;

// printf's %.1f rounds the exact binary value, an exact tie to even (in the
// default rounding mode), which is the rule for these texts.
std::string one_decimal(uint64_t rate, int power_of_two, const char* unit) {
  double quotient = std::ldexp(static_cast<double>(rate), -power_of_two);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", quotient, unit);
  return buf;
}

}  // namespace

std::string format_speed(uint64_t r) {
  if (r < kKiB) return std::to_string(r) + " B/s";
  if (r < kMiB) return one_decimal(r, 10, "KB/s");
  if (r < kGiB) return one_decimal(r, 20, "MB/s");
  return one_decimal(r, 30, "GB/s");
}

std::string format_speed_up_to_mb(uint64_t r) {
  if (r < kKiB) return std::to_string(r) + " B/s";
  if (r < kMiB) return one_decimal(r, 10, "KB/s");
  return one_decimal(r, 20, "MB/s");
}

}  // namespace quillon::commands
