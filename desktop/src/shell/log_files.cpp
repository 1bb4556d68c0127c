#include "log_files.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "platform/known_folders.h"

namespace quillon::shell {

using platform::Error;

// The program's loggers, by the names their parts give them; each part
// keeps the logger it finds registered under its name.
constexpr const char* kLoggerNames[] = {
    "quillon_desktop::tray",
    "quillon_desktop::commands::system::sys_impl",
    "quillon_desktop::commands::singbox",
};
// What the program writes to standard error, as records of its own.
constexpr const char* kConsoleLogger = "quillon_desktop::console";

struct LogFiles::State {
  std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sink;
  std::shared_ptr<spdlog::logger> console;
  int former_stderr = -1;
  int pipe_read = -1;
  // Written once at the end: programs this one started may still hold the
  // pipe, so its end of file is not waited for.
  int stop_read = -1, stop_write = -1;
  std::thread reader;
};

platform::Result<std::string> logs_folder(std::string_view identifier) {
  auto base = platform::folders::local_app_data();
  if (!base) return Error("unknown path");
  return platform::folders::join(platform::folders::join(*base, std::string(identifier)), "logs");
}

LogFiles::LogFiles(std::unique_ptr<State> state) : state_(std::move(state)) {}

platform::Result<std::unique_ptr<LogFiles>> LogFiles::start(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error("log folder " + folder + ": " + ec.message());
  auto state = std::make_unique<State>();
  try {
    state->sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        platform::folders::join(folder, kLogFileName), kLogFileBytes, kLogFiles - 1);
  } catch (const spdlog::spdlog_ex& e) {
    return Error(std::string("log file: ") + e.what());
  }
  for (const char* name : kLoggerNames) {
    auto logger = spdlog::get(name);
    if (!logger) {
      logger = std::make_shared<spdlog::logger>(name);
      spdlog::register_logger(logger);
    }
    logger->sinks().push_back(state->sink);
    logger->flush_on(spdlog::level::trace);
  }
  state->console = std::make_shared<spdlog::logger>(kConsoleLogger, state->sink);
  state->console->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [console] %v");
  state->console->flush_on(spdlog::level::trace);

  // Standard error becomes a pipe; a reader passes each line on to the
  // former standard error and into the log.
  int ends[2], stop[2];
  if (pipe2(stop, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  state->stop_read = stop[0];
  state->stop_write = stop[1];
  if (pipe2(ends, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  std::fflush(stderr);
  state->former_stderr = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (state->former_stderr < 0 || dup2(ends[1], 2) < 0) {
    close(ends[0]);
    close(ends[1]);
    if (state->former_stderr >= 0) close(state->former_stderr);
    return Error(std::string("standard error: ") + std::strerror(errno));
  }
  close(ends[1]);
  state->pipe_read = ends[0];
  state->reader = std::thread([s = state.get()] {
    std::string pending;
    char chunk[4096];
    bool stopping = false;
    while (true) {
      pollfd ready[2] = {{s->pipe_read, POLLIN, 0}, {s->stop_read, POLLIN, 0}};
      // Once asked to stop, only what is already in the pipe is read.
      int n_ready = poll(ready, stopping ? 1 : 2, stopping ? 0 : -1);
      if (n_ready < 0 && errno == EINTR) continue;
      if (n_ready <= 0) break;
      if (!stopping && (ready[1].revents & POLLIN)) {
        stopping = true;
        continue;
      }
      if (!(ready[0].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(s->pipe_read, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      (void)!write(s->former_stderr, chunk, static_cast<size_t>(n));
      pending.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        s->console->info(std::string_view(pending).substr(0, nl));
      }
    }
    if (!pending.empty()) s->console->info(pending);
  });
  return std::unique_ptr<LogFiles>(new LogFiles(std::move(state)));
}

LogFiles::~LogFiles() {
  // Standard error back: the pipe's last writer is gone and the reader ends.
  std::fflush(stderr);
  dup2(state_->former_stderr, 2);
  (void)!write(state_->stop_write, "x", 1);
  if (state_->reader.joinable()) state_->reader.join();
  for (int fd : {state_->pipe_read, state_->former_stderr, state_->stop_read, state_->stop_write}) close(fd);
  for (const char* name : kLoggerNames) {
    if (auto logger = spdlog::get(name)) {
      auto& sinks = logger->sinks();
      std::erase(sinks, state_->sink);
    }
  }
  state_->sink->flush();
}

}  // namespace quillon::shell
