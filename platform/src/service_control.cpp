#include "platform/service_control.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include "platform/sys_error.h"
#include "platform/unique_fd.h"
#endif

namespace platform::service {

#ifndef _WIN32
Result<bool> is_interactive_session() { return ::isatty(STDIN_FILENO) == 1 || ::isatty(STDERR_FILENO) == 1; }
#endif

void ChangeRequests::push(const ChangeRequest& request) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(request);
  }
  cv_.notify_one();
}

ChangeRequest ChangeRequests::receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty(); });
  ChangeRequest next = queue_.front();
  queue_.pop_front();
  return next;
}

namespace wire {

namespace {

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::optional<uint32_t> parse_number(const std::string& text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string hello_line(const std::string& name) { return "hello " + name + "\n"; }

std::string status_line(const ServiceStatus& s) {
  return "status " + std::to_string(static_cast<uint32_t>(s.state)) + " " + std::to_string(s.accepts) + " " +
         std::to_string(s.check_point) + " " + std::to_string(s.wait_hint) + " " + std::to_string(s.exit_code) +
         " " + std::to_string(s.service_exit_code) + "\n";
}

std::string control_line(uint32_t cmd) { return "control " + std::to_string(cmd) + "\n"; }

std::optional<ServiceStatus> parse_status(const std::string& line) {
  auto words = split_words(line);
  if (words.size() != 7 || words[0] != "status") return std::nullopt;
  uint32_t n[6];
  for (int i = 0; i < 6; ++i) {
    auto v = parse_number(words[i + 1]);
    if (!v) return std::nullopt;
    n[i] = *v;
  }
  return ServiceStatus{static_cast<State>(n[0]), n[1], n[2], n[3], n[4], n[5]};
}

std::optional<uint32_t> parse_control(const std::string& line) {
  auto words = split_words(line);
  if (words.size() != 2 || words[0] != "control") return std::nullopt;
  return parse_number(words[1]);
}

}  // namespace wire

#ifndef _WIN32
namespace {

const char* const kNotStarted = "the service process could not connect to the service controller";

// The dispatcher's end of the manager connection: reports go out under a
// lock (the reader thread reads the last one for each request).
class Connection : public StatusReports {
 public:
  explicit Connection(UniqueFd fd) : socket_(std::move(fd)), fd_(socket_.get()) {}

  bool send_line(const std::string& line) {
    std::lock_guard lock(mu_);
    return send_locked(line);
  }

  void report(const ServiceStatus& status) override {
    std::lock_guard lock(mu_);
    last_ = status;
    send_locked(wire::status_line(status));
  }

  ServiceStatus last() {
    std::lock_guard lock(mu_);
    return last_;
  }

  // Delivers the manager's requests until the connection ends; a manager
  // that goes away is taken as the system shutting down.
  void read_requests(ChangeRequests& requests) {
    std::string buffer;
    char chunk[512];
    for (;;) {
      ssize_t n = retry_on_eintr([&] { return ::recv(fd_, chunk, sizeof chunk, 0); });
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (auto cmd = wire::parse_control(line)) requests.push({static_cast<Cmd>(*cmd), last()});
      }
    }
    if (!closing_) requests.push({Cmd::Shutdown, last()});
  }

  void close_down() {
    closing_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  bool send_locked(const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = retry_on_eintr([&] { return ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL); });
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  UniqueFd socket_;
  const int fd_;
  std::mutex mu_;
  ServiceStatus last_{State::StartPending};
  std::atomic<bool> closing_{false};
};

Result<UniqueFd> connect_to_manager() {
  const char* path = std::getenv(kControlEnv);
  if (path == nullptr || *path == '\0') return Error(kNotStarted);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) {
    return Error::wrap(kNotStarted, Error(std::string("socket path too long: ") + path));
  }
  std::strcpy(addr.sun_path, path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error::wrap(kNotStarted, sys_error("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Error::wrap(kNotStarted, sys_error(std::string("connect ") + path, errno));
  }
  return fd;
}

}  // namespace

platform::Status run(const std::string& name, Handler& handler) {
  auto fd = connect_to_manager();
  if (!fd) return fd.error();
  Connection conn(std::move(*fd));
  if (!conn.send_line(wire::hello_line(name))) {
    return Error::wrap(kNotStarted, Error("the manager closed the connection"));
  }

  ChangeRequests requests;
  std::thread reader([&] { conn.read_requests(requests); });
  ExitCode exit = handler.Execute({name}, requests, conn);

  ServiceStatus stopped{State::Stopped};
  stopped.exit_code = exit.service_specific ? kServiceSpecificError : exit.code;
  stopped.service_exit_code = exit.service_specific ? exit.code : 0;
  if (conn.last() != stopped) conn.report(stopped);
  conn.close_down();
  reader.join();
  return {};
}
#endif

}  // namespace platform::service
