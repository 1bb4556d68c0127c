/*
 * Records when each tool run made through the wrapped platform::tools::run begins and ends, and
 * measures how much of a time window those runs cover. The wrapper appends each run to a list
 * guarded by mu. takeToolRuns hands that list over and empties it. toolMillis clips each run to
 * the window and sums the union of the clipped spans.
 */
#include "tool_runs.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/windows_tools.h"

namespace bench {
namespace {

std::mutex mu;
std::vector<ToolRun> recorded;

}  // namespace

std::vector<ToolRun> takeToolRuns() {
  std::lock_guard lock(mu);
  // Swapping under the lock means a run recorded concurrently lands either in this batch or in the
  // next one, never in both.
  return std::exchange(recorded, {});
}

double toolMillis(const std::vector<ToolRun>& runs, Clock::time_point from, Clock::time_point to) {
  std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
  for (const ToolRun& r : runs) {
    auto b = std::max(r.begun, from), e = std::min(r.ended, to);
    if (b < e) spans.emplace_back(b, e);
  }
  std::sort(spans.begin(), spans.end());
  Clock::duration covered{};
  Clock::time_point reached = from;
  for (auto [b, e] : spans) {
    // Any overlap with spans already counted is cut off. For example, window [0,10] with runs
    // [2,5] and [4,8] adds 3, then starts the second run at 5 and adds 3, giving 6 ms.
    b = std::max(b, reached);
    if (b < e) {
      covered += e - b;
      reached = e;
    }
  }
  return std::chrono::duration<double, std::milli>(covered).count();
}

}  // namespace bench

// The linker sends the service's calls of platform::tools::run here
// (-Wl,--wrap, see CMakeLists.txt); __real_ is the function itself.
using RunResult = platform::Result<platform::Captured>;
#define TOOLS_RUN _ZN8platform5tools3runESt17basic_string_viewIcSt11char_traitsIcEESt6vectorINSt7__cxx1112basic_stringIcS3_SaIcEEESaIS9_EERKNS0_10RunOptionsE
#define WRAPPED(prefix, name) WRAPPED_(prefix, name)
#define WRAPPED_(prefix, name) prefix##name

extern "C" RunResult WRAPPED(__real_, TOOLS_RUN)(std::string_view name, std::vector<std::string> args,
                                                 const platform::tools::RunOptions& opts);

extern "C" RunResult WRAPPED(__wrap_, TOOLS_RUN)(std::string_view name, std::vector<std::string> args,
                                                 const platform::tools::RunOptions& opts) {
  bench::ToolRun run{std::string(name), bench::Clock::now(), {}};
  RunResult result = WRAPPED(__real_, TOOLS_RUN)(name, std::move(args), opts);
  run.ended = bench::Clock::now();
  // The lock is taken only after the real call returns, so tool runs on several threads proceed
  // side by side.
  std::lock_guard lock(bench::mu);
  bench::recorded.push_back(std::move(run));
  return result;
}
