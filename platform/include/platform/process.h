#pragma once
// Child processes: an argument vector (never a shell), the own environment
// plus entries that replace same-named ones, output streamed to two sinks or
// captured whole, wait, kill of the whole process group, binding to a
// cancellation scope (cancelling kills the child), a request to stop that
// the child may act on, and children tied to the life of this process.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancel.h"
#include "platform/engine_reach.h"
#include "platform/os_types.h"
#include "platform/result.h"

namespace platform {

/// What to start.
struct ProcessSpec {
  /// Path of the executable; it is never looked up on PATH.
  std::string program;
  /// Arguments after the program name.
  std::vector<std::string> args;
  /// Entries added to the own environment, replacing same-named ones.
  std::vector<std::pair<std::string, std::string>> env;
  /// The Windows CREATE_NO_WINDOW flag; has no effect on this platform.
  bool hide_window = false;
  /// Working folder of the child; empty means the caller's.
  std::string working_dir;
  /// The child ends when this process ends, however it ends (a crash or a
  /// kill included). On Windows a job object that kills on close; here a
  /// parent-death signal.
  bool end_with_parent = false;
  /// With a guard (and end_with_parent): the child opens no new connection
  /// to this machine except to `reach_allowed` (see engine_reach.h). The
  /// block is in force before the child runs and removed once it has ended;
  /// when it cannot be put in force, the child is not started.
  std::shared_ptr<reach::Guard> reach;
  std::vector<reach::Allowed> reach_allowed;
};

/// Receives output in chunks as it arrives, on a reader thread.
using OutputSink = std::function<void(std::string_view chunk)>;

/// A running (or finished) child process.
class ChildProcess {
 public:
  /// Starts the child. A program that cannot be executed is an error here,
  /// not a later exit status. Without a sink the stream is discarded.
  static Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& spec, OutputSink out = {},
                                                     OutputSink err = {},
                                                     std::shared_ptr<CancelScope> scope = nullptr);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ProcessId pid() const;
  /// Waits for the exit and for both sinks to drain. The exit status, or
  /// 128 + the signal number when the child was ended by a signal.
  int wait();
  /// The exit status when the child has ended, without blocking.
  std::optional<int> try_wait();
  /// Ends the child's whole process group at once (on Windows its job
  /// object, with exit code 1).
  void kill();
  /// Asks the child to end on its own, running its own teardown; it may
  /// take its time or not end at all, so a caller that must see it gone
  /// waits for a while and then kills it. Here SIGTERM to the child's
  /// process group. On Windows the child is started with
  /// CREATE_NEW_PROCESS_GROUP and gets GenerateConsoleCtrlEvent(
  /// CTRL_BREAK_EVENT, pid), the console break that engines take as their
  /// stop signal. Does nothing once the child has been reaped.
  void ask_to_stop();

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// The outcome of a captured run.
struct Captured {
  int exit_code = 0;
  std::string out;
  std::string err;
};

/// Runs the child to its end and captures both streams whole.
Result<Captured> run_captured(const ProcessSpec& spec, std::shared_ptr<CancelScope> scope = nullptr);

}  // namespace platform
