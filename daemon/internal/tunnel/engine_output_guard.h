#pragma once
// The engines echo lines of the files they read in their option errors
// ("... in FILE:N: WORD"); such a file may be one only the administrator
// can read, while the logs are open to the log readers' group.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvald::tunnel {

/// A file the service wrote for the engine from the caller's own text: an
/// option error on one of its lines may be named to the caller.
struct OwnEngineFile {
  std::string path;
  /// Per written line (the first at 0): the caller's line number and the
  /// directive it holds, or nothing for a line that stays withheld.
  std::vector<std::optional<std::pair<int, std::string>>> lines;
};

/// Cuts an engine's output into whole lines and hands each to `sink`, with
/// the part of an option error that quotes a file's line withheld: from
/// " in FILE:N:" on, the line becomes " in a file the engine read (withheld)";
/// for a line of `own` that names a directive, " in the profile, line L:
/// DIRECTIVE" instead. A last line without its line end is handed on when
/// the guard ends.
class EngineOutputGuard {
 public:
  explicit EngineOutputGuard(std::function<void(std::string_view)> sink,
                             std::shared_ptr<const OwnEngineFile> own = nullptr)
      : sink_(std::move(sink)), own_(std::move(own)) {}
  ~EngineOutputGuard();
  EngineOutputGuard(const EngineOutputGuard&) = delete;
  EngineOutputGuard& operator=(const EngineOutputGuard&) = delete;

  /// One chunk as it came from the pipe.
  void write(std::string_view chunk);

 private:
  std::function<void(std::string_view)> sink_;
  std::shared_ptr<const OwnEngineFile> own_;
  std::string pending_;
};

/// `line` with a quoted file line withheld (see EngineOutputGuard).
std::string withholdFileLine(std::string_view line, const OwnEngineFile* own = nullptr);

}  // namespace korvald::tunnel
