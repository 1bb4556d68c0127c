#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "child_group.h"
#include "process_spec.h"
#include "platform/unique_fd.h"
#include "spawn.h"
#include "platform/sys_error.h"

extern char** environ;

namespace platform {
namespace {

// How long wait() lets the readers reach end of file after the child has
// ended. Only a descendant that left the group but kept the output pipe open
// makes them wait that long; after it they drain what is there and stop.
constexpr auto kDrainGrace = std::chrono::seconds(1);

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> entries;
  auto overridden = [&](std::string_view name) {
    for (const auto& [k, v] : spec.env) {
      if (k == name) return true;
    }
    return false;
  };
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!overridden(entry.substr(0, entry.find('=')))) entries.emplace_back(entry);
  }
  for (size_t i = 0; i < spec.env.size(); ++i) {
    bool later_same = false;
    for (size_t j = i + 1; j < spec.env.size(); ++j) later_same |= spec.env[j].first == spec.env[i].first;
    if (!later_same) entries.push_back(spec.env[i].first + "=" + spec.env[i].second);
  }
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads one output pipe until end of file, or until `stop_fd` is signalled,
// then drains what is buffered. A sink that throws is dropped and the pipe
// is still drained, so the child never blocks on a full pipe.
void read_stream(UniqueFd pipe, int stop_fd, OutputSink sink) {
  const int fd = pipe.get();
  char buf[16384];
  bool sink_ok = true;
  auto deliver = [&](ssize_t n) {
    if (!sink_ok) return;
    try {
      sink(std::string_view(buf, static_cast<size_t>(n)));
    } catch (...) {
      sink_ok = false;
    }
  };
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (retry_on_eintr([&] { return poll(fds, 2, -1); }) < 0) break;
    if (fds[1].revents & POLLIN) {
      for (size_t total = 0; total < (64u << 20);) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        deliver(n);
        total += static_cast<size_t>(n);
      }
      break;
    }
    if (fds[0].revents == 0) continue;
    ssize_t n = retry_on_eintr([&] { return read(fd, buf, sizeof buf); });
    if (n > 0) {
      deliver(n);
    } else if (n == 0 || errno != EAGAIN) {
      break;
    }
  }
}

}  // namespace

struct ChildProcess::Impl {
  pid_t pid = -1;
  std::shared_ptr<CancelScope> scope;
  int cancel_id = -1;
  UniqueFd stop;
  std::unique_ptr<detail::ChildGroup> group;
  std::unique_ptr<reach::Block> block;

  // Guards the reaped state; kill() holds it so it never signals a process
  // group whose leader has been reaped and whose id may be reused.
  std::mutex mu;
  bool reaped = false;
  int exit_code = -1;

  std::mutex readers_mu;
  std::condition_variable readers_cv;
  int readers_running = 0;

  // Held while joining, so only one waiter joins the reader threads.
  std::mutex join_mu;
  std::vector<std::thread> readers;
  bool readers_joined = false;

  void signal_group(int sig) {
    std::lock_guard lock(mu);
    if (!reaped) ::kill(-pid, sig);
  }
  void kill_group() { signal_group(SIGKILL); }

  // Caller holds mu.
  bool reap_locked(int options) {
    if (reaped) return true;
    int status = 0;
    pid_t r = retry_on_eintr([&] { return waitpid(pid, &status, options); });
    if (r == 0) return false;
    reaped = true;
    exit_code = r == pid ? exit_code_of(status) : -1;
    block.reset();
    if (group) group->forget();
    return true;
  }

  void wait_exit() {
    {
      std::lock_guard lock(mu);
      if (reaped) return;
    }
    // Wait without reaping, so the pid stays ours until reap_locked runs
    // under the lock that kill_group takes.
    siginfo_t info{};
    retry_on_eintr([&] { return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT); });
    std::lock_guard lock(mu);
    reap_locked(0);
  }

  void start_reader(UniqueFd fd, OutputSink sink) {
    {
      std::lock_guard lock(readers_mu);
      ++readers_running;
    }
    readers.emplace_back([this, fd = std::move(fd), sink = std::move(sink)]() mutable {
      read_stream(std::move(fd), stop.get(), sink);
      std::lock_guard lock(readers_mu);
      --readers_running;
      readers_cv.notify_all();
    });
  }

  void join_readers() {
    std::lock_guard join_lock(join_mu);
    if (readers_joined) return;
    {
      std::unique_lock lock(readers_mu);
      if (!readers_cv.wait_for(lock, kDrainGrace, [&] { return readers_running == 0; })) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(stop.get(), &one, sizeof one);
      }
    }
    for (auto& t : readers) t.join();
    readers_joined = true;
  }
};

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ProcessSpec& spec, OutputSink out, OutputSink err,
                                                          std::shared_ptr<CancelScope> scope) {
  if (auto ok = detail::check_spec(spec); !ok) return ok.error();
  const std::string action = "start " + spec.program;
  if (scope && scope->cancelled()) return Error(action + ": cancelled");

  std::vector<std::string> argv_strings{spec.program};
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_strings = child_environment(spec);
  std::vector<char*> argv = pointers_to(argv_strings);
  std::vector<char*> envp = pointers_to(env_strings);

  auto impl = std::make_unique<Impl>();
  impl->stop.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->stop) return sys_error(action, errno);

  // [0] stdout, [1] stderr; no descriptors where the stream is discarded.
  Pipe streams[2];
  const bool wanted[2] = {static_cast<bool>(out), static_cast<bool>(err)};
  for (int i = 0; i < 2; ++i) {
    if (!wanted[i]) continue;
    if (!open_pipe(streams[i], O_CLOEXEC)) return sys_error(action, errno);
    const int read_end = streams[i].read.get();
    fcntl(read_end, F_SETFL, fcntl(read_end, F_GETFL) | O_NONBLOCK);
  }

  detail::SpawnRequest request;
  request.program = spec.program.c_str();
  request.argv = argv.data();
  request.envp = envp.data();
  request.out_fd = streams[0].write.get();
  request.err_fd = streams[1].write.get();
  request.working_dir = spec.working_dir.empty() ? nullptr : spec.working_dir.c_str();
  request.end_with_parent = spec.end_with_parent;
  // A tied child's sockets are told apart by its group (see child_group.h).
  if (spec.end_with_parent) impl->group = detail::ChildGroup::make();
  if (impl->group) {
    request.group_folder_fd = impl->group->folder_fd();
    request.group_procs_fd = impl->group->procs_fd();
  }
  if (spec.reach) {
    if (!impl->group) return Error(action + ": the engine's control group could not be made");
    auto block = spec.reach->add({spec.program, impl->group->path(), impl->group->level(), impl->group->id()},
                                 spec.reach_allowed);
    if (!block) return Error(action + ": the engine's block of this machine could not be set up: " + block.error().message());
    impl->block = std::move(*block);
  }
  int rc = detail::spawn(request, impl->pid);
  if (impl->group && (rc != 0 || !impl->group->adopt(impl->pid))) {
    if (rc == 0 && impl->block) {
      // Outside its group the block would not hold it.
      ::kill(-impl->pid, SIGKILL);
      for (Pipe& stream : streams) stream.write.reset();
      impl->wait_exit();
      return Error(action + ": the engine did not start in its control group");
    }
    impl->group.reset();
  }
  for (Pipe& stream : streams) stream.write.reset();
  if (rc != 0) return sys_error(action, rc);

  if (out) impl->start_reader(std::move(streams[0].read), std::move(out));
  if (err) impl->start_reader(std::move(streams[1].read), std::move(err));
  if (scope) {
    Impl* raw = impl.get();
    impl->cancel_id = scope->on_cancel([raw] { raw->kill_group(); });
    impl->scope = std::move(scope);
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  if (impl_->scope) impl_->scope->remove_callback(impl_->cancel_id);
  impl_->kill_group();
  impl_->wait_exit();
  impl_->join_readers();
}

pid_t ChildProcess::pid() const { return impl_->pid; }

int ChildProcess::wait() {
  impl_->wait_exit();
  impl_->join_readers();
  std::lock_guard lock(impl_->mu);
  return impl_->exit_code;
}

std::optional<int> ChildProcess::try_wait() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->reap_locked(WNOHANG)) return std::nullopt;
  return impl_->exit_code;
}

void ChildProcess::kill() { impl_->kill_group(); }

void ChildProcess::ask_to_stop() { impl_->signal_group(SIGTERM); }

}  // namespace platform
