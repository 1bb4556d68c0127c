/*
 * Checks a child process every 5 ms until it ends or a steady-clock deadline passes. engineEnded
 * adds a warning when the wait runs out. askToStop first sends a stop request and then allows
 * `grace` for the child to end.
 */
#include "tunnel/engine_end.h"

#include <thread>

namespace korvald::tunnel {

bool endsWithin(const std::shared_ptr<platform::ChildProcess>& child, std::chrono::milliseconds limit) {
  if (!child) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!child->try_wait()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool engineEnded(const logging::Logger& log, const std::shared_ptr<platform::ChildProcess>& child,
                 std::chrono::milliseconds limit) {
  if (endsWithin(child, limit)) return true;
  log.warn("the engine has not ended yet, cleaning up anyway", {logging::duration_ms("waited", limit)});
  return false;
}

bool askToStop(const logging::Logger& log, const std::shared_ptr<platform::ChildProcess>& child,
               const std::function<bool()>& ask, std::chrono::milliseconds grace) {
  if (child->try_wait()) return true;
  log.info("asking the engine to stop");
  // The process's own stop request is used when no `ask` is given or when `ask` returns false.
  if (!ask || !ask()) child->ask_to_stop();
  if (endsWithin(child, grace)) return true;
  log.warn("the engine has not stopped when asked, killing it", {logging::duration_ms("waited", grace)});
  return false;
}

}  // namespace korvald::tunnel
