#pragma once
// Test helpers for the engine stand-ins: a stand-in run as a child process
// (killed when the helper goes, on every path a test takes) and a loopback
// TCP client whose every read has a time limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_port.h"
#include "platform/process.h"

namespace stand_ins::engine::testing {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

inline std::string stand_in(const std::string& name) { return std::string(STAND_IN_DIR) + "/" + name; }

/// A loopback port that was free a moment ago.
inline uint16_t free_port() {
  const int port = platform::testing::closed_port();
  if (port == 0) throw std::runtime_error("no free port");
  return static_cast<uint16_t>(port);
}

/// Polls `done` every 10 ms for up to `limit`; its last answer.
template <class F>
bool eventually(F done, Millis limit = 5s) {
  const auto deadline = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

/// A stand-in engine started for one test.
class Engine {
 public:
  /// Starts STAND_IN_DIR/`name` with `args`; `behaviour` is STAND_IN_ENGINE
  /// (empty: none, whatever the test's own environment holds).
  Engine(const std::string& name, std::vector<std::string> args, const std::string& behaviour = "",
         std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::ProcessSpec spec;
    spec.program = stand_in(name);
    spec.args = std::move(args);
    spec.env = {{"STAND_IN_ENGINE", behaviour}};
    spec.env.insert(spec.env.end(), env.begin(), env.end());
    // Taken before the start: the engine's own clock begins after the fork,
    // and on a busy machine it may run a while before start() returns here.
    started_ = SteadyClock::now();
    auto child = platform::ChildProcess::start(
        spec, [this](std::string_view chunk) { append(out_, chunk); },
        [this](std::string_view chunk) { append(err_, chunk); });
    if (!child) throw std::runtime_error(child.error().message());
    child_ = std::move(*child);
  }

  pid_t pid() const { return child_->pid(); }
  SteadyClock::duration running_for() const { return SteadyClock::now() - started_; }

  /// The exit status when the engine ends within `limit`.
  std::optional<int> wait_exit(Millis limit = 5s) {
    std::optional<int> status;
    eventually([&] { return (status = child_->try_wait()).has_value(); }, limit);
    if (status) child_->wait();  // drains both output streams
    return status;
  }
  bool running() { return !child_->try_wait().has_value(); }
  void terminate() { ::kill(child_->pid(), SIGTERM); }

  std::string out() const { return read(out_); }
  std::string err() const { return read(err_); }
  /// True once standard output holds `text` (within `limit`).
  bool wait_for_out(const std::string& text, Millis limit = 5s) const {
    return eventually([&] { return out().find(text) != std::string::npos; }, limit);
  }

 private:
  void append(std::string& to, std::string_view chunk) {
    std::lock_guard lock(mu_);
    to.append(chunk);
  }
  std::string read(const std::string& from) const {
    std::lock_guard lock(mu_);
    return from;
  }

  mutable std::mutex mu_;
  std::string out_, err_;
  SteadyClock::time_point started_;
  // Last member: destroyed first, so the engine is killed and its output
  // readers have finished before the buffers go.
  std::unique_ptr<platform::ChildProcess> child_;
};

/// A TCP client of 127.0.0.1.
class LoopbackClient {
 public:
  /// Connects, retrying for up to `limit` while the port is refused.
  static std::unique_ptr<LoopbackClient> connect(uint16_t port, Millis limit = 5s) {
    std::unique_ptr<LoopbackClient> client;
    eventually([&] { return (client = try_connect(port)) != nullptr; }, limit);
    return client;
  }
  /// One attempt; null when nothing listens.
  static std::unique_ptr<LoopbackClient> try_connect(uint16_t port) {
    int fd = platform::testing::connect_loopback(port);
    if (fd < 0) return nullptr;
    return std::unique_ptr<LoopbackClient>(new LoopbackClient(fd));
  }
  /// Accepts one connection on the listening socket `listen_fd` within
  /// `limit`; null when none comes.
  static std::unique_ptr<LoopbackClient> accept_from(int listen_fd, Millis limit = 5s) {
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return nullptr;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? nullptr : std::unique_ptr<LoopbackClient>(new LoopbackClient(fd));
  }
  ~LoopbackClient() { ::close(fd_); }

  void send(const std::string& text) { (void)!::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }

  /// Everything received up to and including `needle`; none when it does
  /// not come within `limit` (what came stays for the next read).
  std::optional<std::string> read_until(const std::string& needle, Millis limit = 5s) {
    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
      if (size_t at = buffer_.find(needle); at != std::string::npos) {
        std::string text = buffer_.substr(0, at + needle.size());
        buffer_.erase(0, at + needle.size());
        return text;
      }
      if (!receive(deadline)) return std::nullopt;
    }
  }
  /// The next line without its "\r\n" or "\n".
  std::optional<std::string> line(Millis limit = 5s) {
    auto text = read_until("\n", limit);
    if (!text) return std::nullopt;
    text->pop_back();
    if (!text->empty() && text->back() == '\r') text->pop_back();
    return text;
  }
  /// Lines up to and including one equal to "END".
  std::optional<std::vector<std::string>> lines_until_end(Millis limit = 5s) {
    std::vector<std::string> lines;
    while (auto l = line(limit)) {
      lines.push_back(*l);
      if (*l == "END") return lines;
    }
    return std::nullopt;
  }
  /// True when nothing at all arrives within `limit`.
  bool quiet_for(Millis limit) { return buffer_.empty() && !receive(SteadyClock::now() + limit) && !closed_; }
  /// True when the peer closes within `limit` (all data before is dropped).
  bool closed_within(Millis limit = 5s) {
    const auto deadline = SteadyClock::now() + limit;
    while (!closed_ && receive(deadline)) {
    }
    return closed_;
  }
  /// What has arrived and not been read.
  std::string& pending() { return buffer_; }

 private:
  explicit LoopbackClient(int fd) : fd_(fd) {}

  // Appends what arrives before `deadline`; false on time-out or close.
  bool receive(SteadyClock::time_point deadline) {
    if (closed_) return false;
    auto left = std::chrono::duration_cast<Millis>(deadline - SteadyClock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace stand_ins::engine::testing
