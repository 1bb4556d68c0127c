#include "logging_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "folder/service_folder.h"

namespace korvald::startup {

bool isTerminal() {
  struct stat info {};
  if (fstat(STDERR_FILENO, &info) != 0) return false;
  return S_ISCHR(info.st_mode);
}

void setupLogging(const logging::Logger& log, const std::string& level, bool terminal) {
  log.set_level(logging::parse_level(level));
  if (terminal) {
    log.set_sink(logging::console_sink(stderr));
    return;
  }

  // Readable by the administrator alone (the log names every host the
  // tunnel reached), and never written through a link someone placed.
  platform::Result<int> fd = folder::OpenLog("daemon.log");
  if (!fd) return;
  std::FILE* file = ::fdopen(*fd, "a");
  if (file == nullptr) {
    ::close(*fd);
    return;
  }
  log.set_sink(logging::json_sink(file, true));
}

}  // namespace korvald::startup
