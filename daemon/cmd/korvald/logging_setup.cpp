#include "logging_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "flags.h"
#include "platform/known_folders.h"

namespace korvald::startup {

namespace {

// Creates `dir` and its missing parents with `mode`; failures are left to
// the open that follows.
void make_dirs(const std::string& dir, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(dir)) {
    partial /= part;
    ::mkdir(partial.c_str(), mode);
  }
}

}  // namespace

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

  std::string dir = programDataDir();
  make_dirs(dir, 0755);

  // The service writes as administrator into a shared folder: never through
  // a link someone else placed there.
  std::string path = platform::folders::join(dir, "daemon.log");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    ::close(fd);
    return;
  }
  log.set_sink(logging::json_sink(file, true));
}

}  // namespace korvald::startup
