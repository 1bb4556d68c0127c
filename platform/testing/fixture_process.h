#pragma once
// For tests only: a fixture server run as a child program that tells on its
// first output line where it listens, and stops when its standard input
// closes or it is asked to end.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::testing {

class FixtureProcess {
 public:
  /// Starts `argv` (argv[0] a path) with pipes to its standard input and
  /// output; `in_child` runs in the child just before the program (it may
  /// end the child with _exit). Waits for the first output line.
  explicit FixtureProcess(std::vector<std::string> argv, const std::function<void()>& in_child = {}) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (in_child) in_child();
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') first_line_ += c;
    close(out[0]);
  }
  ~FixtureProcess() { stop(); }
  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;

  /// The first line the program wrote, without its line feed.
  const std::string& first_line() const { return first_line_; }

  /// Closes its standard input, ends it and waits for it; once only.
  void stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string first_line_;
};

}  // namespace platform::testing
