#pragma once
// For tests only: a child program with a pipe to its standard input, its
// standard output read line by line, and its standard error in a file (or
// this process's own).
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

class ChildProgram {
 public:
  /// Starts `argv` (argv[0] a path) with `env` ("NAME=value") added to this
  /// process's environment and its standard error in `stderr_path` (empty:
  /// this process's own); `in_child` runs in the child just before the
  /// program (it may end the child with _exit).
  ChildProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::string& stderr_path = "/dev/null", const std::function<void()>& in_child = {});
  /// stop().
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running();

  /// Writes `line` and a line feed to its standard input.
  void send(const std::string& line);

  /// Reads lines until one starts with `prefix` ("" takes the next line);
  /// that line, or nothing once `limit` has passed or the output ended.
  std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds limit);

  /// The exit code (128 + signal when killed), waiting at most `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

  /// Closes its standard input and output, asks it to end (SIGTERM) and
  /// kills it when it has not ended within 3 s; once only.
  void stop();

  /// Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  std::optional<int> exit_code_;
};

}  // namespace platform::testing
