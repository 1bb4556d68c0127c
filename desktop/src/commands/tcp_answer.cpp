#include "tcp_answer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <thread>

#include "platform/unique_fd.h"

namespace quillon::commands {
namespace {

using Clock = std::chrono::steady_clock;

bool is_ip_literal(const std::string& host, int family) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(family, host.c_str(), buffer) == 1;
}

// A DNS name: dot-separated labels of letters, digits and inner hyphens.
bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  if (name.back() == '.') name.remove_suffix(1);
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

std::optional<uint16_t> port_of(std::string_view text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Whether an attempt on one address got an answer before the deadline.
bool answers(const addrinfo& address, Clock::time_point deadline) {
  platform::UniqueFd socket(
      ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
  if (!socket) return false;
  if (::connect(socket.get(), address.ai_addr, address.ai_addrlen) == 0) return true;
  if (errno == ECONNREFUSED) return true;
  if (errno != EINPROGRESS) return false;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd wait{socket.get(), POLLOUT, 0};
  if (::poll(&wait, 1, static_cast<int>(left)) != 1) return false;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
  return error == 0 || error == ECONNREFUSED;
}

std::optional<int32_t> time_answer(const AnswerTarget& target, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(target.port);
  if (::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  const auto started = Clock::now();
  const auto deadline = started + limit;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    if (Clock::now() >= deadline) break;
    if (!answers(*address, deadline)) continue;
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
    return static_cast<int32_t>(std::max<int64_t>(1, (micros + 999) / 1000));
  }
  return std::nullopt;
}

}  // namespace

std::optional<AnswerTarget> parse_answer_target(std::string_view text) {
  std::string_view host = text;
  std::optional<uint16_t> port = kDefaultAnswerPort;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = port_of(rest.substr(1));
    }
    std::string literal(host);
    if (!port || !is_ip_literal(literal, AF_INET6)) return std::nullopt;
    return AnswerTarget{literal, *port};
  }
  if (size_t colon = text.find(':'); colon != std::string_view::npos) {
    // A bare IPv6 literal has several colons and no port.
    if (text.find(':', colon + 1) != std::string_view::npos) {
      std::string literal(text);
      if (!is_ip_literal(literal, AF_INET6)) return std::nullopt;
      return AnswerTarget{literal, kDefaultAnswerPort};
    }
    host = text.substr(0, colon);
    port = port_of(text.substr(colon + 1));
  }
  std::string name(host);
  if (!port || !(is_ip_literal(name, AF_INET) || is_host_name(name))) return std::nullopt;
  return AnswerTarget{name, *port};
}

std::vector<std::optional<int32_t>> time_answers(const std::vector<std::optional<AnswerTarget>>& targets,
                                                 std::chrono::milliseconds limit, std::size_t parallel) {
  std::vector<std::optional<int32_t>> times(targets.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < targets.size(); i = next++) {
      if (targets[i]) times[i] = time_answer(*targets[i], limit);
    }
  };
  std::vector<std::jthread> workers;
  const size_t count = std::min(std::max<size_t>(parallel, 1), targets.size());
  for (size_t i = 0; i < count; ++i) workers.emplace_back(work);
  workers.clear();  // joins them
  return times;
}

}  // namespace quillon::commands
