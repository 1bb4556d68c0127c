/*
 * Starts a test program with fork and execv, wiring one pipe to its standard input and another
 * from its standard output. wait_for collects that output into lines, wait_exit reaps the child
 * and keeps its exit code, and stop closes the pipes and ends the child. The cached exit_code_ is
 * shared: once set, no later call waits on or signals that pid again.
 */
#include "child_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace platform::testing {

using Clock = std::chrono::steady_clock;

ChildProgram::ChildProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& stderr_path, const std::function<void()>& in_child) {
  // When a pipe or fork fails, pid_ stays non-positive, so started() is false and stop() does
  // nothing.
  int in[2], out[2];
  if (pipe(in) != 0) return;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  pid_ = fork();
  // Child side: its pipe ends become descriptors 0 and 1, and the parent's ends are closed so that
  // end of file can be seen.
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (!stderr_path.empty()) {
      int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err >= 0) dup2(err, 2);
    }
    close(in[1]);
    close(out[0]);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    if (in_child) in_child();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Exit code 127 tells the parent that execv failed.
    _exit(127);
  }
  // The parent closes the child's ends, so reading sees end of file once the child's copy of its
  // output is closed.
  close(in[0]);
  close(out[1]);
  if (pid_ < 0) {
    close(in[1]);
    close(out[0]);
    return;
  }
  to_ = in[1];
  from_ = out[0];
}

ChildProgram::~ChildProgram() { stop(); }

void ChildProgram::stop() {
  if (to_ >= 0) close(to_);
  if (from_ >= 0) close(from_);
  to_ = from_ = -1;
  // A child already reaped is neither signalled nor waited on again.
  if (pid_ > 0 && !exit_code_) {
    kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(3))) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      // Reported as 137 (128 + SIGKILL's 9).
      exit_code_ = 128 + SIGKILL;
    }
  }
}

bool ChildProgram::running() { return pid_ > 0 && !exit_code_ && !wait_exit(std::chrono::milliseconds(0)); }

void ChildProgram::send(const std::string& line) {
  std::string text = line + "\n";
  (void)!write(to_, text.data(), text.size());
}

std::optional<std::string> ChildProgram::wait_for(const std::string& prefix, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (true) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      lines_.push_back(line);
      // Matches only at the start of the line; lines that do not match are still kept in lines_.
      if (line.rfind(prefix, 0) == 0) return line;
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || from_ < 0) return std::nullopt;
    pollfd p{from_, POLLIN, 0};
    // A timeout or interruption loops back, where the deadline check ends the wait.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(from_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<int> ChildProgram::wait_exit(std::chrono::milliseconds limit) {
  if (exit_code_ || pid_ <= 0) return exit_code_;
  auto deadline = Clock::now() + limit;
  do {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // A child ended by SIGTERM gives 143 (128 + 15).
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Clock::now() < deadline);
  return std::nullopt;
}

}  // namespace platform::testing
