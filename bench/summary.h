#pragma once
// Order statistics of a benchmark's samples.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench {

/// The smallest, 10th percentile, median, 90th percentile and largest sample.
struct Summary {
  double min, p10, median, p90, max;
};

/// The summary of `v` (not empty); nearest-rank percentiles.
inline Summary summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))]; };
  return {v.front(), at(0.10), at(0.50), at(0.90), v.back()};
}

}  // namespace bench
