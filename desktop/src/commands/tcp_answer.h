#pragma once
// How long a server's address takes to answer a TCP connection attempt from
// this program: the measure behind Ping All. An accepted connection and a
// refused one both count as an answer; silence until the time limit, or a
// network that reports the address unreachable, does not.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::commands {

/// Where a server is asked: an IP literal or a DNS host name, and a port.
struct AnswerTarget {
  std::string host;
  uint16_t port = 443;
};

/// The port asked when the address names none.
inline constexpr uint16_t kDefaultAnswerPort = 443;

/// Reads "host", "host:port", "[v6]" or "[v6]:port": the host an IPv4 or
/// IPv6 literal or a DNS name of letters, digits, "-" and "." (at most 253
/// characters), the port 1 to 65535. Anything else gives nullopt.
std::optional<AnswerTarget> parse_answer_target(std::string_view text);

/// Times each target, at most `parallel` at once: the whole milliseconds
/// (rounded up, so never 0) from the start of the host name's look-up to the
/// answer, or nullopt when none came within `limit`, the look-up included
/// (a name that does not resolve in time, or at all, is not asked). Loopback,
/// link-local and unspecified addresses, by literal or by name, are never
/// asked; nor is a nullopt target. So a call ends within about
/// ceil(targets / parallel) x limit. The answers are in the targets' order.
std::vector<std::optional<int32_t>> time_answers(const std::vector<std::optional<AnswerTarget>>& targets,
                                                 std::chrono::milliseconds limit, std::size_t parallel);

}  // namespace quillon::commands
