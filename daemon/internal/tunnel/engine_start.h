#pragma once
// Starting an engine executable. Only an absolute path is run: a bare or
// relative name would be taken from the working folder, and the engine runs
// with the service's rights.
#include <memory>
#include <string>
#include <vector>

#include "platform/cancel.h"
#include "platform/engine_reach.h"
#include "platform/process.h"
#include "tunnel/engine_output_guard.h"
#include "platform/result.h"
#include "tunnel/log_writer.h"

namespace korvald::tunnel {

/// `program` itself when it is an absolute path, else the error
/// "executable file not found: NAME".
platform::Result<std::string> resolveEngine(const std::string& program);

/// An unsuccessful end as text: "exit status N", "signal: killed" and the
/// like; "" for status 0.
std::string describeExit(int code);

/// Starts the engine bound to `scope` and tied to the life of the service,
/// standard output and standard error going to two LogWriters ("info",
/// "error") of `log`. It runs under a block of `reach`: no new connection to
/// this machine but to `allowed` and the system's stub resolver; without
/// the block it does not start.
/// An option error on a line of `own` names that line (see EngineOutputGuard).
platform::Result<std::shared_ptr<platform::ChildProcess>> startEngine(
    platform::ProcessSpec spec, const logging::Logger& log, std::shared_ptr<platform::CancelScope> scope,
    std::shared_ptr<platform::reach::Guard> reach, std::vector<platform::reach::Allowed> allowed = {},
    std::shared_ptr<const OwnEngineFile> own = nullptr);

}  // namespace korvald::tunnel
