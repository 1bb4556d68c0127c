/*
 * Sums the receive and transmit counters of every interface in /proc/net/dev except loopback, and
 * prints them on standard output as the table Windows gives for "netstat -e", with CRLF line ends.
 */
#include "netstat_answer.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

struct Counters {
  uint64_t bytes = 0, packets = 0, errors = 0, drops = 0, multicast = 0;
};

// /proc/net/dev: two header lines, then "name: 8 receive fields 8 transmit
// fields" per interface.
bool read_proc_net_dev(Counters& received, Counters& sent) {
  std::ifstream in("/proc/net/dev");
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    // The two header lines carry no colon, so they are skipped here.
    if (colon == std::string::npos) continue;
    std::string name;
    std::istringstream(line.substr(0, colon)) >> name;
    if (name == "lo") continue;
    std::istringstream fields(line.substr(colon + 1));
    uint64_t f[16] = {};
    // Fields missing from a line stay 0.
    for (auto& v : f) fields >> v;
    received.bytes += f[0], received.packets += f[1], received.errors += f[2], received.drops += f[3];
    // f[7] is the receive multicast count; the transmit side starts at f[8].
    received.multicast += f[7];
    sent.bytes += f[8], sent.packets += f[9], sent.errors += f[10], sent.drops += f[11];
  }
  return true;
}

// The label fills 19 columns; received and sent are right-aligned in 19 and 16. Without sent, only
// the received column is printed.
std::string row(const char* label, uint64_t received, const uint64_t* sent) {
  char text[128];
  if (sent) {
    std::snprintf(text, sizeof text, "%-19s%19llu%16llu\r\n", label, static_cast<unsigned long long>(received),
                  static_cast<unsigned long long>(*sent));
  } else {
    std::snprintf(text, sizeof text, "%-19s%19llu\r\n", label, static_cast<unsigned long long>(received));
  }
  return text;
}

}  // namespace

std::optional<int> netstat_answer(const std::vector<std::string>& args) {
  if (args != std::vector<std::string>{"-e"}) return std::nullopt;
  Counters rx, tx;
  if (!read_proc_net_dev(rx, tx)) {
    std::fputs("netstat: cannot read /proc/net/dev\r\n", stderr);
    return 1;
  }
  const uint64_t zero = 0;
  // Unicast is received packets minus multicast, floored at 0: 100 packets with 30 multicast give
  // 70.
  const uint64_t rx_unicast = rx.packets > rx.multicast ? rx.packets - rx.multicast : 0;
  std::string out = "Interface Statistics\r\n\r\n                           Received            Sent\r\n\r\n";
  out += row("Bytes", rx.bytes, &tx.bytes);
  out += row("Unicast packets", rx_unicast, &tx.packets);
  // /proc/net/dev has no transmit multicast field, so sent non-unicast is always 0 and sent
  // unicast uses all transmitted packets.
  out += row("Non-unicast packets", rx.multicast, &zero);
  out += row("Discards", rx.drops, &tx.drops);
  out += row("Errors", rx.errors, &tx.errors);
  out += row("Unknown protocols", 0, nullptr);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
