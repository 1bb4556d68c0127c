#pragma once
// Where an engine's output goes: the service log and the file singbox.log in
// the service's folder (the same one as every other file of the service's).
#include <string>
#include <string_view>

#include "logging/logger.h"

namespace korvald::tunnel {

/// The sink for one output stream of a child engine.
class LogWriter {
 public:
  /// `level` is "info", "warn" or "error": the engine line's own level.
  LogWriter(logging::Logger log, std::string level) : log_(std::move(log)), level_(std::move(level)) {}

  /// Logs the chunk as it came from the pipe (an error entry for "error", a
  /// warn entry for "warn", else a debug entry) and appends one time-stamped record to
  /// singbox.log (readable by the administrator alone, or also the log
  /// readers' group: service_files::OpenLog). Never fails: a file that cannot be
  /// opened loses the record.
  void Write(std::string_view chunk) const;

 private:
  logging::Logger log_;
  std::string level_;
};

}  // namespace korvald::tunnel
