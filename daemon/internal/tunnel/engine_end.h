#pragma once
// Waiting for an engine's end, and asking a running one to stop.
#include <chrono>
#include <functional>
#include <memory>

#include "logging/logger.h"
#include "platform/process.h"

namespace korvald::tunnel {

/// Whether `child` (none counts as ended) has ended within `limit`.
bool endsWithin(const std::shared_ptr<platform::ChildProcess>& child, std::chrono::milliseconds limit);

/// The same, with a warning when it has not.
bool engineEnded(const logging::Logger& log, const std::shared_ptr<platform::ChildProcess>& child,
                 std::chrono::milliseconds limit);

/// Asks a running `child` to stop (through `ask` where given, the process
/// itself when `ask` could not) and waits up to `grace` for its end; false
/// when it is still running.
bool askToStop(const logging::Logger& log, const std::shared_ptr<platform::ChildProcess>& child,
               const std::function<bool()>& ask, std::chrono::milliseconds grace);

}  // namespace korvald::tunnel
