#pragma once
// The program's log files, in the folder that Settings → Open Logs opens
// (LOCALAPPDATA/IDENTIFIER/logs): the records of the program's loggers and
// everything it writes to standard error, in one file rotated at 1 MiB,
// with at most 5 files.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quillon::shell {

/// Size at which the log file is rotated.
inline constexpr std::size_t kLogFileBytes = 1024 * 1024;
/// Log files kept: the current one and the rotated ones before it.
inline constexpr std::size_t kLogFiles = 5;
/// The current log file's name; rotated ones are quillon-desktop.1.log and on.
inline constexpr const char* kLogFileName = "quillon-desktop.log";

/// LOCALAPPDATA/`identifier`/logs; an error when the local application data
/// folder is unknown.
platform::Result<std::string> logs_folder(std::string_view identifier);

/// While it lives, the program's loggers write into `folder` and standard
/// error is copied there as well (and still reaches the former standard
/// error). Ending it writes out what is still under way and gives standard
/// error back.
class LogFiles {
 public:
  ~LogFiles();
  LogFiles(const LogFiles&) = delete;
  LogFiles& operator=(const LogFiles&) = delete;

  /// Creates `folder` and starts writing there.
  static platform::Result<std::unique_ptr<LogFiles>> start(const std::string& folder);

  struct State;

 private:
  explicit LogFiles(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillon::shell
