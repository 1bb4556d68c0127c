#pragma once
// Starting an engine executable. Only an absolute path is run: a bare or
// relative name would be taken from the working folder, and the engine runs
// with the service's rights.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

/// The level an engine's line gives itself: "error" for sing-box's ERROR,
/// FATAL and PANIC lines, "warn" for WARN, "info" for INFO, DEBUG and TRACE;
/// `otherwise` for a line without one (OpenVPN's).
std::string engineLineLevel(std::string_view line, const std::string& otherwise);

/// What an engine said last that tells why it failed.
class EngineLines {
 public:
  /// Takes one whole line at `level` (as engineLineLevel gave it).
  void take(std::string_view line, const std::string& level);
  /// The engine's last error line: sing-box's last line at level error from
  /// its level on; for OpenVPN, the line before "Exiting due to fatal error",
  /// else its last line naming an error. "" when there was none.
  std::string lastError() const;

 private:
  mutable std::mutex mu_;
  std::string lastError_;
  std::string previous_;
};

/// Starts the engine bound to `scope` and tied to the life of the service,
/// each line of standard output and standard error going to a LogWriter of
/// `log` at the line's own level (engineLineLevel: "info" for standard
/// output, "error" for standard error where the line gives none), and to
/// `lines` when given. It runs under a block of `reach`: no new connection to
/// this machine but to `allowed` and the system's stub resolver; without
/// the block it does not start. An option error on a line of `own` names
/// that line (see EngineOutputGuard).
platform::Result<std::shared_ptr<platform::ChildProcess>> startEngine(
    platform::ProcessSpec spec, const logging::Logger& log, std::shared_ptr<platform::CancelScope> scope,
    std::shared_ptr<platform::reach::Guard> reach, std::vector<platform::reach::Allowed> allowed = {},
    std::shared_ptr<const OwnEngineFile> own = nullptr, std::shared_ptr<EngineLines> lines = nullptr);

}  // namespace korvald::tunnel
