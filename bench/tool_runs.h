#pragma once
// Every Windows tool run of the service, seen from inside the benchmark's
// process: the link wraps platform::tools::run (tool_runs.cpp), so the
// service's code runs unchanged and each run's start and end are recorded.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

/// One tool run: its name and when it ran.
struct ToolRun {
  std::string tool;
  Clock::time_point begun, ended;
};

/// The runs recorded since the last call, which forgets them.
std::vector<ToolRun> takeToolRuns();

/// Milliseconds within [from, to] during which at least one tool ran (runs
/// side by side count once).
double toolMillis(const std::vector<ToolRun>& runs, Clock::time_point from, Clock::time_point to);

}  // namespace bench
