#include "tunnel/log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "platform/known_folders.h"

namespace korvald::tunnel {
namespace {

std::string localTimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string engineLogPath() {
  // Without ProgramData the path would be relative to the working folder.
  std::string programData = platform::folders::program_data();
  if (programData.empty()) return "";
  return platform::folders::join(platform::folders::join(programData, "korvald"), "singbox.log");
}

void LogWriter::Write(std::string_view chunk) const {
  std::string text(chunk);
  if (level_ == "error") {
    log_.error(text);
  } else {
    log_.debug(text);
  }

  std::string path = engineLogPath();
  if (path.empty()) return;
  ::mkdir(path.substr(0, path.find_last_of('/')).c_str(), 0755);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per record, so the two streams of a child never interleave
  // inside a record.
  std::string record = localTimeStamp() + " [" + level_ + "] " + text;
  [[maybe_unused]] ssize_t n = ::write(fd, record.data(), record.size());
  ::close(fd);
}

}  // namespace korvald::tunnel
