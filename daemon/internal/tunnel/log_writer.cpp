#include "tunnel/log_writer.h"

#include <unistd.h>

#include <ctime>
#include <memory>
#include <mutex>

#include "service_files/service_folder.h"
#include "logging/rotating_file.h"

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

// The bounded singbox.log, shared by every writer; made again when the
// service's folder has moved.
std::shared_ptr<logging::RotatingFile> engineLog() {
  static std::mutex mu;
  static std::string openPath;
  static std::shared_ptr<logging::RotatingFile> file;
  auto prepare = [](const std::string&) {
    (void)service_files::OpenLog("singbox.log");
  };
  // OpenLog also replaces whatever someone put in the file's place.
  if (!service_files::OpenLog("singbox.log")) return nullptr;
  auto found = service_files::File("singbox.log");
  std::string path = found ? *found : "";
  std::lock_guard lock(mu);
  if (!file || path != openPath) {
    try {
      file = std::make_shared<logging::RotatingFile>(path, logging::kEngineLogBound, prepare);
      openPath = path;
    } catch (const std::exception&) {
      file.reset();
      return nullptr;
    }
  }
  return file;
}

}  // namespace

void LogWriter::Write(std::string_view chunk) const {
  std::string text(chunk);
  if (level_ == "error") {
    log_.error(text);
  } else if (level_ == "warn") {
    log_.warn(text);
  } else {
    log_.debug(text);
  }

  std::shared_ptr<logging::RotatingFile> file = engineLog();
  if (!file) return;
  // One write per record, so the two streams of a child never interleave
  // inside a record.
  file->write(localTimeStamp() + " [" + level_ + "] " + text);
}

}  // namespace korvald::tunnel
