/*
 * Speaks the service's side of the engine's line-based management protocol over a loopback TCP
 * socket. ManagementListener::listen opens a nonblocking loopback listener, and accept keeps only
 * a connection whose peer socket the engine process holds, wrapping it in a ManagementLink. The
 * link keeps received bytes in buffer_, and readLine cuts lines from it. Every wait goes through
 * await, which honours the optional deadline and the cancel scope. login comes first when the
 * interface prompts; each query then sends one command and reads its answer up to END, so later
 * answers stay aligned on the one connection.
 */
#include "tunnel/openvpn/openvpn_management.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/loopback_listener.h"
#include "platform/socket_process.h"
#include "platform/sys_error.h"

namespace korvald::tunnel::openvpn {
namespace {

using Clock = std::chrono::steady_clock;

// Far beyond any line the interface writes; a peer that never ends a line
// cannot make the service hold more.
constexpr size_t kMaxLine = 1 << 20;

platform::Error sysError(const std::string& action, int err) {
  return platform::sys_error(action, err, platform::Reason::AsGiven);
}

// Returns the second comma-separated field as a number, trimmed of whitespace. For example,
// "TCP/UDP read bytes, 1877 " gives 1877. It returns 0 when there is no comma, the field is blank,
// the text is not all digits (such as "lots") or the value overflows uint64_t.
uint64_t counterField(const std::string& line) {
  size_t comma = line.find(',');
  if (comma == std::string::npos) return 0;
  std::string_view field(line);
  field.remove_prefix(comma + 1);
  field = field.substr(0, field.find(','));
  size_t start = field.find_first_not_of(" \t\r\n\v\f");
  if (start == std::string_view::npos) return 0;
  // find_last_not_of cannot be npos here, since a non-blank character was found at start.
  field = field.substr(start, field.find_last_not_of(" \t\r\n\v\f") - start + 1);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  return ec == std::errc() && end == field.data() + field.size() ? value : 0;
}

std::string localAddressAfter(const std::string& line, size_t marker) {
  size_t start = marker + std::strlen("CONNECTED,SUCCESS");
  if (start >= line.size() || line[start] != ',') return "";
  ++start;
  return line.substr(start, line.find(',', start) - start);
}

}  // namespace

ManagementLink::ManagementLink(platform::UniqueFd fd, std::shared_ptr<platform::CancelScope> scope)
    : fd_(std::move(fd)), cancel_(std::move(scope)) {}

// Polls the socket, plus the cancel descriptor when there is one. Any revents on the socket counts
// as ready, so an error or hangup surfaces in the following recv or send. Wakes by the cancel
// descriptor alone, EINTR and poll timeouts all loop back to the cancel and deadline checks, which
// end the wait.
platform::Status ManagementLink::await(short events) {
  for (;;) {
    if (cancel_.cancelled()) return platform::Error("cancelled");
    int wait = -1;
    if (deadline_) {
      const auto now = Clock::now();
      if (now >= *deadline_) return platform::Error("i/o timeout");
      // Rounding up keeps poll from waking just before the deadline with a 0 ms wait. For example,
      // 0.4 ms left gives 1 ms. Without a deadline, the wait stays -1 and blocks.
      wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - now).count());
    }
    pollfd fds[2] = {{fd_.get(), events, 0}, {cancel_.fd(), POLLIN, 0}};
    int n = ::poll(fds, cancel_.fd() >= 0 ? 2 : 1, wait);
    if (n < 0 && errno != EINTR) return sysError("poll", errno);
    if (n > 0 && fds[0].revents != 0) return {};
  }
}

// Appends one recv of at most 4096 bytes. The size check comes first, so a peer that never sends a
// newline grows buffer_ to at most kMaxLine plus 4096 bytes. EOF is an error, while EAGAIN after a
// ready poll appends nothing and lets the caller loop.
platform::Status ManagementLink::fill() {
  if (buffer_.size() > kMaxLine) return platform::Error("line too long");
  if (auto ready = await(POLLIN); !ready.ok()) return ready;
  char buf[4096];
  ssize_t n = platform::retry_on_eintr([&] { return ::recv(fd_.get(), buf, sizeof buf, 0); });
  if (n == 0) return platform::Error("EOF");
  if (n < 0) {
    if (errno == EAGAIN) return {};
    return sysError("read", errno);
  }
  buffer_.append(buf, static_cast<size_t>(n));
  return {};
}

platform::Status ManagementLink::login(const std::string& password) {
  static constexpr std::string_view kPrompt = "ENTER PASSWORD:";
  // Reads only while what has arrived could still be the prompt's start. An immediate greeting
  // such as ">INFO:..." stops the loop at its first differing byte and stays in buffer_ for
  // readLine.
  while (buffer_.size() < kPrompt.size() && kPrompt.starts_with(buffer_)) {
    if (auto more = fill(); !more.ok()) return more;
  }
  if (!std::string_view(buffer_).starts_with(kPrompt)) return {};
  buffer_.erase(0, kPrompt.size());
  if (auto sent = send(password + "\n"); !sent.ok()) return sent;
  auto answer = readLine();
  if (!answer.ok()) return answer.error();
  if (!answer->starts_with("SUCCESS:")) return platform::Error("management interface refused the password");
  return {};
}

// Lines end at '\n' with one trailing '\r' removed. Bytes after the newline stay buffered for the
// next call. Any fill error (EOF, timeout, cancellation, overlong line) is returned as is.
platform::Result<std::string> ManagementLink::readLine() {
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (auto more = fill(); !more.ok()) return more.error();
  }
}

// Loops over partial sends until all text is written. MSG_NOSIGNAL turns a closed peer into a
// write error instead of SIGPIPE.
platform::Status ManagementLink::send(std::string_view text) {
  while (!text.empty()) {
    if (auto ready = await(POLLOUT); !ready.ok()) return ready;
    ssize_t n = platform::retry_on_eintr([&] { return ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL); });
    if (n < 0) {
      if (errno == EAGAIN) continue;
      return sysError("write", errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

platform::Result<std::unique_ptr<ManagementListener>> ManagementListener::listen(int port) {
  platform::sockets::LoopbackListener listener =
      platform::sockets::listen_loopback(static_cast<uint16_t>(port), {.backlog = 8, .nonblocking = true});
  // The listener's own port is kept, so a request for port 0 reports the port the system chose.
  if (!listener.fd) return sysError("listen tcp 127.0.0.1:" + std::to_string(port), listener.error);
  return std::unique_ptr<ManagementListener>(new ManagementListener(std::move(listener.fd), listener.port));
}

// One deadline covers the whole wait, refused connections included. Poll timeouts and failed
// accepts just loop back to the deadline check. A connection not held by the engine is closed by
// conn's destructor on continue, before any byte moves. The accepted socket is nonblocking, which
// await's poll-then-recv pattern relies on.
platform::Result<std::unique_ptr<ManagementLink>> ManagementListener::accept(
    pid_t engine, std::chrono::milliseconds timeout,
    std::shared_ptr<platform::CancelScope> scope, const logging::Logger& log) {
  CancelSignal cancel(scope);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (cancel.cancelled()) return platform::Error("cancelled");
    const auto now = Clock::now();
    if (now >= deadline) return platform::Error("the engine did not connect to the management interface");
    const int wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
    if (::poll(fds, cancel.fd() >= 0 ? 2 : 1, wait) <= 0 || !(fds[0].revents & POLLIN)) continue;
    platform::UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) continue;
    auto held = platform::sockets::peer_held_by(conn.get(), engine);
    if (!held.ok() || !*held) {
      log.warn("refused a management connection from another process",
               {{"error", held.ok() ? std::string("not the engine") : held.error().message()}});
      continue;
    }
    return std::make_unique<ManagementLink>(std::move(conn), scope);
  }
}

platform::Result<OpenVPNCounters> queryOpenVPNStats(ManagementLink& link) {
  if (auto sent = link.send("status 2\n"); !sent.ok()) return sent.error();
  OpenVPNCounters counters;
  for (;;) {
    // One connection carries every query: an answer cut short is an error,
    // never counters of 0.
    auto line = link.readLine();
    if (!line.ok()) return platform::Error::wrap("status 2", line.error());
    if (line->starts_with("END")) break;
    // The trailing commas keep lines such as "Auth read bytes,0" from matching. Other lines and
    // notifications are skipped, and a counter whose line never came stays 0.
    if (line->starts_with("TCP/UDP read bytes,")) counters.received = counterField(*line);
    if (line->starts_with("TCP/UDP write bytes,")) counters.sent = counterField(*line);
  }
  return counters;
}

platform::Result<std::vector<std::string>> queryOpenVPNLog(ManagementLink& link) {
  if (auto sent = link.send("log all\n"); !sent.ok()) return sent.error();
  std::vector<std::string> lines;
  for (;;) {
    auto line = link.readLine();
    if (!line.ok()) return platform::Error::wrap("log all", line.error());
    if (*line == "END") return lines;
    // Lines starting with ">" are notifications and are dropped. Only an exact "END" line ends the
    // answer.
    if (!line->starts_with(">")) lines.push_back(std::move(*line));
  }
}

HandshakeAttempt tryOpenVPNHandshake(ManagementLink& link, std::chrono::milliseconds deadline) {
  HandshakeAttempt attempt;
  link.setDeadline(Clock::now() + deadline);
  // If the command cannot be sent, all fields stay at their defaults.
  if (!link.send("state\n").ok()) return attempt;
  for (;;) {
    auto line = link.readLine();
    // A read error, including the deadline, leaves answered false.
    if (!line.ok()) break;
    // Only the first CONNECTED line counts; later ones do not overwrite its address or time.
    if (size_t at = line->find("CONNECTED,SUCCESS"); !attempt.connected && at != std::string::npos) {
      attempt.connected = true;
      attempt.assignedIP = localAddressAfter(*line, at);
      // "TIME,CONNECTED,SUCCESS,..." in the answer, ">STATE:TIME,..." in a notification.
      std::string head = line->substr(0, at);
      if (!head.empty() && head.back() == ',') head.pop_back();
      // The time is the text after the last ':' before the marker. For example, "1797328249,"
      // gives "1797328249" since there is no colon, and ">STATE:1797328300," gives "1797328300".
      attempt.since = head.substr(head.find_last_of(':') + 1);
    }
    // The answer is read to its end even after the handshake was seen, so
    // the next command on this connection starts on its own answer.
    if (line->find("END") != std::string::npos) {
      attempt.answered = true;
      break;
    }
  }
  link.setDeadline(std::nullopt);
  return attempt;
}

}  // namespace korvald::tunnel::openvpn
