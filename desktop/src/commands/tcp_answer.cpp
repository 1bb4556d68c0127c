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
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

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

using Addresses = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// A look-up that may outlast its caller's wait: whichever of the two ends
// last frees the answer.
struct Lookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;
  addrinfo* found = nullptr;
};

// Look-ups still running after their callers gave up on them (a resolver
// that does not answer keeps one for its own time-outs, several seconds).
// Beyond this many, a host name is not looked up at all.
constexpr int kMostLookupsAbroad = 256;
std::atomic<int> lookups_abroad{0};

// The addresses of `target` when the look-up ends before `deadline`; none
// otherwise (a resolver that does not answer in time included).
Addresses resolve(const AnswerTarget& target, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string port = std::to_string(target.port);
  Addresses none(nullptr, &::freeaddrinfo);
  // An address literal needs no resolver.
  if (is_ip_literal(target.host, AF_INET) || is_ip_literal(target.host, AF_INET6)) {
    hints.ai_flags |= AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found) != 0) return none;
    return Addresses(found, &::freeaddrinfo);
  }
  if (lookups_abroad.fetch_add(1) >= kMostLookupsAbroad) {
    lookups_abroad.fetch_sub(1);
    return none;
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host = target.host, port, hints] {
      addrinfo* found = nullptr;
      if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) found = nullptr;
      std::lock_guard lock(lookup->mu);
      lookups_abroad.fetch_sub(1);
      if (lookup->abandoned) {
        if (found != nullptr) ::freeaddrinfo(found);
        return;
      }
      lookup->found = found;
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    lookups_abroad.fetch_sub(1);
    return none;
  }
  std::unique_lock lock(lookup->mu);
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    lookup->abandoned = true;
    return none;
  }
  return Addresses(std::exchange(lookup->found, nullptr), &::freeaddrinfo);
}

bool in_v4_range(const in_addr& address, uint32_t network, int prefix) {
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (ntohl(address.s_addr) & mask) == network;
}

// Addresses of this machine that a ping must never reach: loopback,
// link-local and the unspecified address (which reaches this machine), also
// as IPv4-mapped IPv6 addresses.
bool refused_address(const sockaddr* address) {
  in_addr v4{};
  if (address->sa_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
    if (!IN6_IS_ADDR_V4MAPPED(&v6) && !IN6_IS_ADDR_V4COMPAT(&v6)) return false;
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
  } else {
    return true;
  }
  return in_v4_range(v4, 0x7F000000, 8) || in_v4_range(v4, 0xA9FE0000, 16) || in_v4_range(v4, 0x00000000, 8);
}

std::optional<int32_t> time_answer(const AnswerTarget& target, std::chrono::milliseconds limit) {
  // The name's look-up counts in the time and in the limit.
  const auto started = Clock::now();
  const auto deadline = started + limit;
  Addresses found = resolve(target, deadline);
  for (const addrinfo* address = found.get(); address != nullptr; address = address->ai_next) {
    if (Clock::now() >= deadline) break;
    if (refused_address(address->ai_addr)) continue;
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
