#pragma once
// Starting a child with _Fork and exec, so that set-up posix_spawn cannot
// express (a parent-death signal, a move into a control group) runs in the
// child before exec, and no other library's fork handler runs there.
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::detail {

/// Everything the child needs, prepared before the fork: after it the child
/// runs only async-signal-safe system calls.
struct SpawnRequest {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  /// Descriptors that become standard output and standard error; -1 means
  /// the null device.
  int out_fd = -1;
  int err_fd = -1;
  /// Working folder of the child; null means the caller's.
  const char* working_dir = nullptr;
  /// The child is killed when this process ends, however it ends.
  bool end_with_parent = false;
  /// A group of the child's own: its folder, which the child is started in
  /// where the kernel allows that, and its process list, which the child
  /// otherwise writes itself into before exec; -1 for none.
  int group_folder_fd = -1;
  int group_procs_fd = -1;
};

/// Starts the child in a process group of its own, with default signal
/// handling, an empty signal mask, standard input from the null device and
/// no other inherited descriptor. A failed exec (or chdir) is the error
/// number returned here, not an exit status. On success sets `pid`, returns 0.
int spawn(const SpawnRequest& request, pid_t& pid);

}  // namespace platform::detail
