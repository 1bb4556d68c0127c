/*
 * Reads the machine's received and sent byte totals from "netstat -e". read_netstat_counters runs
 * the tool, and parse_netstat_counters scans its output line by line, stopping at the first
 * "Bytes" line with two values after the word; read_unsigned turns those values into 64-bit
 * counts.
 */
#include "netstat_counters.h"

#include <charconv>
#include <string>
#include <vector>

#include "platform/windows_tools.h"
#include "text.h"

namespace quillon::network_monitor {

namespace {

// An optional single "+", then digits only, within 64 bits.
std::optional<uint64_t> read_unsigned(std::string_view token) {
  // from_chars rejects a "+", so one is dropped here; a second "+" then fails the digit test
  // below.
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty() || token.front() < '0' || token.front() > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // Overflow past 2^64−1, or trailing text such as "12k", gives nothing.
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ByteCounters> parse_netstat_counters(std::string_view output) {
  const std::string text = commands::to_valid_utf8(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    // Strips the "\r" of Windows line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    line = commands::trim_unicode_white_space(line);
    if (!line.starts_with("Bytes")) continue;
    auto tokens = commands::split_unicode_white_space(line);
    // tokens[1] is the received count and tokens[2] the sent one; a short line such as "Bytes 5"
    // is skipped, so a later line can still answer.
    if (tokens.size() < 3) continue;
    auto received = read_unsigned(tokens[1]);
    auto sent = read_unsigned(tokens[2]);
    // The first full "Bytes" line decides, even when its numbers do not read.
    if (!received || !sent) return std::nullopt;
    return ByteCounters{*received, *sent};
  }
  return std::nullopt;
}

std::optional<ByteCounters> read_netstat_counters() {
  platform::tools::RunOptions options;
  options.hide_window = true;
  auto run = platform::tools::run("netstat", {"-e"}, options);
  if (!run) return std::nullopt;
  // The exit status says nothing the output does not.
  return parse_netstat_counters(run->out);
}

}  // namespace quillon::network_monitor
