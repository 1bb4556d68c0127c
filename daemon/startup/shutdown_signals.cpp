#include "shutdown_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace korvald::startup {

bool NotificationQueue::offer(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    if (slot_) return false;
    slot_ = name;
  }
  cv_.notify_all();
  return true;
}

std::string NotificationQueue::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return slot_.has_value(); });
  std::string name = *slot_;
  slot_.reset();
  return name;
}

namespace {

int g_signal_pipe_write = -1;

void on_signal(int signo) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(signo);
  (void)!::write(g_signal_pipe_write, &byte, 1);
  errno = saved;
}

const char* signal_name(int signo) { return signo == SIGINT ? "interrupt" : "terminated"; }

// A handler writing to a pipe rather than signalfd or sigwait: those need
// the signals blocked in every thread, and the RPC framework's and the
// tunnel's threads already run with them unblocked by the time console mode
// asks for them.
class ProcessSignals : public ShutdownNotifications {
 public:
  void notify(std::shared_ptr<NotificationQueue> queue) override {
    std::lock_guard lock(mu_);
    queues_.push_back(std::move(queue));
    if (!installed_) install();
  }

 private:
  void install() {
    platform::Pipe pipe;
    if (!platform::open_pipe(pipe, O_CLOEXEC)) return;
    // A full pipe drops a signal instead of blocking the handler.
    ::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK);
    std::thread([this, fd = std::move(pipe.read)] { deliver(fd.get()); }).detach();
    // The handler writes to it for the life of the process.
    g_signal_pipe_write = pipe.write.release();

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signo, &action, nullptr);
    installed_ = true;
  }

  void deliver(int fd) {
    for (;;) {
      unsigned char byte = 0;
      ssize_t n = platform::retry_on_eintr([&] { return ::read(fd, &byte, 1); });
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      for (const auto& queue : queues_) queue->offer(signal_name(byte));
    }
  }

  std::mutex mu_;
  bool installed_ = false;
  std::vector<std::shared_ptr<NotificationQueue>> queues_;
};

}  // namespace

ShutdownNotifications& processSignals() {
  // Never destroyed: its reader thread runs for the life of the process.
  static auto* signals = new ProcessSignals();
  return *signals;
}

}  // namespace korvald::startup
