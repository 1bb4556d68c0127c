#pragma once
// A log file kept under a size bound: when a record would take it past the
// bound it becomes NAME.1.EXT (the older ones move up, the oldest goes) and
// a fresh file is begun. spdlog's rotating file sink does the work.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog::sinks {
class sink;
}

namespace korvald::logging {

/// The bounds of the service's log files.
struct FileBound {
  /// The largest size of the file being written.
  size_t max_bytes;
  /// How many older files are kept beside it.
  size_t rotated;
};

/// daemon.log: 4 MiB and two older files.
inline constexpr FileBound kDaemonLogBound{4u << 20, 2};
/// singbox.log: 4 MiB and one older file.
inline constexpr FileBound kEngineLogBound{4u << 20, 1};

/// One bounded file, written record by record from any thread.
class RotatingFile {
 public:
  /// Opens `path` for appending. `before_open` runs before each opening of
  /// `path` (the first, and each after a rotation), so the caller can make
  /// the file with its owner and mode first. Throws when it cannot be opened.
  RotatingFile(const std::string& path, FileBound bound, std::function<void(const std::string&)> before_open);
  ~RotatingFile();

  /// Appends `record` as it is (it carries its own line end) and flushes;
  /// false when it could not be written.
  bool write(std::string_view record);

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

}  // namespace korvald::logging
