#pragma once
// Test helper: runs the stand-in service manager with a program under it,
// writes commands to its standard input and reads its event lines.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace stand_ins::service_manager::testing {

class Session {
 public:
  /// Starts `STAND_IN_DIR/service-control-manager run [--output FILE] -- program...`.
  Session(const std::vector<std::string>& program, const std::string& output_file = "") {
    std::vector<std::string> args = {std::string(STAND_IN_DIR) + "/service-control-manager", "run"};
    if (!output_file.empty()) args.insert(args.end(), {"--output", output_file});
    args.push_back("--");
    args.insert(args.end(), program.begin(), program.end());

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("spawn service-manager");
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_reader_ = std::thread([this, fd = err[0]] {
      char chunk[4096];
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) stderr_.append(chunk, static_cast<size_t>(n));
      ::close(fd);
    });
  }

  ~Session() {
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (stdin_ >= 0) ::close(stdin_);
    ::close(stdout_);
  }

  /// Writes one command line.
  void send(const std::string& command) {
    std::string line = command + "\n";
    (void)!::write(stdin_, line.data(), line.size());
  }

  void close_stdin() {
    ::close(stdin_);
    stdin_ = -1;
  }

  /// The next event line, or none when none comes within `timeout`.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[1024];
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  /// The first four event lines, the pid left out: "started", "connected
  /// service=NAME", "status START_PENDING" and the running report.
  std::vector<std::string> start_lines() {
    std::vector<std::string> lines;
    for (int i = 0; i < 4; ++i) lines.push_back(next_line().value_or("<no line>"));
    if (lines[0].rfind("started pid=", 0) == 0) lines[0] = "started";
    return lines;
  }

  /// Waits for the manager's end; its exit status.
  int wait() {
    if (!exit_status_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (stderr_reader_.joinable()) stderr_reader_.join();
    }
    return *exit_status_;
  }

  /// What the manager wrote on standard error (the program's output unless
  /// it went to a file); complete after wait().
  const std::string& stderr_text() const { return stderr_; }

  void kill(int signo) { ::kill(pid_, signo); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::string stderr_;
  std::thread stderr_reader_;
  std::optional<int> exit_status_;
};

}  // namespace stand_ins::service_manager::testing
