#pragma once
// The engines echo lines of the files they read in their option errors
// ("... in FILE:N: WORD"); such a file may be one only the administrator
// can read, while the logs are open to the log readers' group.
#include <functional>
#include <string>
#include <string_view>

namespace korvald::tunnel {

/// Cuts an engine's output into whole lines and hands each to `sink`, with
/// the part of an option error that quotes a file's line withheld: from
/// " in FILE:N:" on, the line becomes " in a file the engine read (withheld)".
/// A last line without its line end is handed on when the guard ends.
class EngineOutputGuard {
 public:
  explicit EngineOutputGuard(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}
  ~EngineOutputGuard();
  EngineOutputGuard(const EngineOutputGuard&) = delete;
  EngineOutputGuard& operator=(const EngineOutputGuard&) = delete;

  /// One chunk as it came from the pipe.
  void write(std::string_view chunk);

 private:
  std::function<void(std::string_view)> sink_;
  std::string pending_;
};

/// `line` with a quoted file line withheld (see EngineOutputGuard).
std::string withholdFileLine(std::string_view line);

}  // namespace korvald::tunnel
