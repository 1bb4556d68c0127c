#include "logging_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "service_files/service_folder.h"

namespace korvald::startup {

bool isTerminal() {
  struct stat info {};
  if (fstat(STDERR_FILENO, &info) != 0) return false;
  return S_ISCHR(info.st_mode);
}

void setupLogging(const logging::Logger& log, const std::string& level, bool terminal, logging::FileBound bound) {
  log.set_level(logging::parse_level(level));
  if (terminal) {
    log.set_sink(logging::console_sink(stderr));
    return;
  }

  // Readable by the administrator alone (the log names every host the
  // tunnel reached), and never written through a link someone placed.
  // Each opening, the first and those after a rotation, goes through
  // OpenLog first, which makes the file with its owner and mode.
  auto prepare = [](const std::string&) {
    (void)service_files::OpenLog("daemon.log");
  };
  if (!service_files::OpenLog("daemon.log")) return;
  platform::Result<std::string> path = service_files::File("daemon.log");
  if (!path) return;
  try {
    log.set_sink(logging::bounded_json_sink(std::make_unique<logging::RotatingFile>(*path, bound, prepare), stderr));
  } catch (const std::exception&) {
    // The writer stays as it was: JSON lines on standard error.
  }
}

}  // namespace korvald::startup
