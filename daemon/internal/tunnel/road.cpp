/*
 * Holds the part shared by every road: the engine's process, its cancel scope and its stop
 * request, all guarded by mu_ so that stop() can run alongside the task waiting for the engine.
 * stop() copies them out under the lock, then asks, cancels and kills without holding it. ended_
 * is set only when the process stopped or waited for is still the current one, so a process set
 * meanwhile stays running.
 */
#include "tunnel/road.h"

#include <utility>

#include "tunnel/engine_end.h"

namespace korvald::tunnel {

Road::Road(RoadHost& host, RoadContext& context)
    : host_(host), context_(context), log_(context.log), timings_(context.timings) {}

Road::~Road() = default;

void Road::stop() {
  std::shared_ptr<platform::CancelScope> engine;
  std::shared_ptr<platform::ChildProcess> child;
  std::function<bool()> ask;
  {
    std::lock_guard lock(mu_);
    engine = engineScope_;
    child = process_;
    // exchange clears the request, so a second stop() does not ask the engine again.
    ask = std::exchange(askEngineToStop_, nullptr);
  }
  // The engine's own teardown removes the routes and rules it and its
  // server added; only an engine that does not end in time is killed.
  if (child) askToStop(log_, child, ask, timings_.engineStopGrace);
  // The scope is cancelled only after the grace period, so the engine's own teardown runs first.
  if (engine) engine->cancel();
  if (child) child->kill();
  std::lock_guard lock(mu_);
  if (process_ == child) ended_ = true;
}

std::shared_ptr<platform::ChildProcess> Road::process() const {
  std::lock_guard lock(mu_);
  return process_;
}

std::shared_ptr<platform::ChildProcess> Road::runningProcess() const {
  std::lock_guard lock(mu_);
  // ended_ hides a process that was stopped or reaped, while process() still returns it.
  return ended_ ? nullptr : process_;
}

void Road::setEngineScope(std::shared_ptr<platform::CancelScope> scope) {
  std::lock_guard lock(mu_);
  engineScope_ = std::move(scope);
}

void Road::setProcess(std::shared_ptr<platform::ChildProcess> child) {
  std::lock_guard lock(mu_);
  process_ = std::move(child);
  // A newly set process always starts as not ended, whatever became of the previous one.
  ended_ = false;
}

int Road::waitForEngineEnd(const std::shared_ptr<platform::ChildProcess>& child) {
  const int code = child->wait();
  std::lock_guard lock(mu_);
  if (process_ == child) ended_ = true;
  return code;
}

void Road::setAskEngineToStop(std::function<bool()> ask) {
  std::lock_guard lock(mu_);
  askEngineToStop_ = std::move(ask);
}

}  // namespace korvald::tunnel
