#include "spawn.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/unique_fd.h"

namespace platform::detail {
namespace {

[[noreturn]] void report_and_exit(int fd, int error) {
  [[maybe_unused]] ssize_t n = write(fd, &error, sizeof error);
  _exit(127);
}

// Closes every descriptor from 3 up except `keep`. close_range is one call;
// older kernels get the loop up to `max_fd`, worked out before the fork.
void close_all_but(int keep, long max_fd) {
  bool ranged = true;
  if (keep > 3) ranged = syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) == 0;
  if (ranged) ranged = syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0;
  if (ranged) return;
  for (long fd = 3; fd < max_fd; ++fd) {
    if (fd != keep) close(static_cast<int>(fd));
  }
}

// The child between the fork and exec: system calls only, nothing that may
// take a lock another thread of the parent held at the fork. _Fork and
// clone3, unlike fork, run no pthread_atfork handler of any library in the
// child either.
[[noreturn]] void run_child(const SpawnRequest& r, pid_t parent, int error_fd, long max_fd, bool born_in_group) {
  // A failed move leaves the child in our group, which the parent sees.
  if (!born_in_group && r.group_procs_fd >= 0) {
    [[maybe_unused]] ssize_t n = write(r.group_procs_fd, "0", 1);
  }
  if (r.end_with_parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(error_fd, errno);
    // The parent may have ended before the signal was asked for.
    if (getppid() != parent) _exit(127);
  }
  setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) report_and_exit(error_fd, errno);
  if (dup2(null_fd, 0) < 0 || dup2(r.out_fd >= 0 ? r.out_fd : null_fd, 1) < 0 ||
      dup2(r.err_fd >= 0 ? r.err_fd : null_fd, 2) < 0) {
    report_and_exit(error_fd, errno);
  }
  close_all_but(error_fd, max_fd);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (r.working_dir && chdir(r.working_dir) != 0) report_and_exit(error_fd, errno);
  execve(r.program, r.argv, r.envp);
  report_and_exit(error_fd, errno);
}

// A fork whose child is born in the group behind `group_folder_fd`; -1
// with errno when the kernel cannot do that (before 5.7, or a group it
// refuses), and the caller forks as usual.
pid_t fork_into_group(int group_folder_fd) {
  if (group_folder_fd < 0) {
    errno = EINVAL;
    return -1;
  }
  clone_args args{};
  args.flags = CLONE_INTO_CGROUP;
  args.exit_signal = SIGCHLD;
  args.cgroup = static_cast<uint64_t>(group_folder_fd);
  return static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
}

int spawn_here(const SpawnRequest& r, pid_t& pid) {
  Pipe report;
  if (!open_pipe(report, O_CLOEXEC)) return errno;
  const long max_fd = sysconf(_SC_OPEN_MAX);
  // No signal handler of this program may run in the child before it has
  // reset them all.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = getpid();
  // Moving a running process into a group waits for the kernel's grace
  // period, tens of milliseconds on a busy machine; a child born there
  // costs nothing more than a fork.
  pid_t child = fork_into_group(r.group_folder_fd);
  const bool born_in_group = child >= 0;
  if (!born_in_group) child = _Fork();
  if (child == 0) {
    ::close(report.read.get());
    run_child(r, parent, report.write.get(), max_fd, born_in_group);
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  report.write.reset();
  if (child < 0) return fork_error;
  // Also here, so a kill of the group right after the start finds it.
  setpgid(child, child);
  int error = 0;
  ssize_t n = retry_on_eintr([&] { return read(report.read.get(), &error, sizeof error); });
  report.read.reset();
  if (n == static_cast<ssize_t>(sizeof error)) {
    retry_on_eintr([&] { return waitpid(child, nullptr, 0); });
    return error;
  }
  pid = child;
  return 0;
}

// The parent-death signal follows the thread that forked, not the process:
// a child forked on a pool thread that later exits would be killed with it.
// Tied children are therefore forked on this one thread, which lives as long
// as the process.
class Spawner {
 public:
  Spawner() { std::thread([this] { loop(); }).detach(); }

  int run(const SpawnRequest& r, pid_t& pid) {
    std::packaged_task<int()> job([&] { return spawn_here(r, pid); });
    std::future<int> done = job.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return done.get();
  }

 private:
  void loop() {
    for (;;) {
      std::packaged_task<int()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<int()>> jobs_;
};

}  // namespace

int spawn(const SpawnRequest& request, pid_t& pid) {
  if (!request.end_with_parent) return spawn_here(request, pid);
  // Never destroyed: its thread must outlive every child it started.
  static Spawner* spawner = new Spawner();
  return spawner->run(request, pid);
}

}  // namespace platform::detail
