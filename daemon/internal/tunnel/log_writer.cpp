#include "tunnel/log_writer.h"

#include <unistd.h>

#include <ctime>

#include "folder/service_folder.h"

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
  auto path = folder::File("singbox.log");
  return path ? *path : "";
}

void LogWriter::Write(std::string_view chunk) const {
  std::string text(chunk);
  if (level_ == "error") {
    log_.error(text);
  } else {
    log_.debug(text);
  }

  auto fd = folder::OpenLog("singbox.log");
  if (!fd) return;
  // One write per record, so the two streams of a child never interleave
  // inside a record.
  std::string record = localTimeStamp() + " [" + level_ + "] " + text;
  [[maybe_unused]] ssize_t n = ::write(*fd, record.data(), record.size());
  ::close(*fd);
}

}  // namespace korvald::tunnel
