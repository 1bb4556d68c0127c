/*
 * Turns peer-address text into a canonical address and a port: an optional ipv4: or ipv6: prefix
 * fixes the family, brackets mark IPv6, and the address is passed through inet_pton and then
 * inet_ntop so that equal addresses print alike.
 */
#include "parse_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <utility>

namespace platform::sockets {
namespace {

// Replaces the percent-encoded brackets that some gRPC versions write.
std::string decode_brackets(std::string s) {
  for (auto [from, to] : {std::pair{"%5B", "["}, {"%5b", "["}, {"%5D", "]"}, {"%5d", "]"}}) {
    // Each match is replaced by its one-character bracket and the search starts over, so
    // "%5B::1%5D:80" becomes "[::1]:80".
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, 3, to);
  }
  return s;
}

}  // namespace

Result<Endpoint> parse_endpoint(const std::string& text) {
  Error invalid("invalid endpoint: \"" + text + "\"");
  std::string rest = text;
  int family = 0;
  if (rest.starts_with("ipv4:")) {
    family = AF_INET;
    rest = rest.substr(5);
  } else if (rest.starts_with("ipv6:")) {
    family = AF_INET6;
    rest = decode_brackets(rest.substr(5));
  }
  std::string ip, port;
  if (rest.starts_with("[")) {
    size_t close = rest.find("]:");
    // A bracketed address under an ipv4: prefix is refused, and so is a missing "]:".
    if (close == std::string::npos || family == AF_INET) return invalid;
    ip = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
    family = AF_INET6;
  } else {
    // The split is at the last colon, so "::1:5000" gives "::1" and "5000"; inet_pton with AF_INET
    // then rejects "::1".
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos || family == AF_INET6) return invalid;
    ip = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    family = AF_INET;
  }
  unsigned char buf[sizeof(in6_addr)];
  char canonical[INET6_ADDRSTRLEN];
  if (inet_pton(family, ip.c_str(), buf) != 1 || !inet_ntop(family, buf, canonical, sizeof canonical)) {
    return invalid;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The port must be one to five digits with nothing after them and lie in 1..65535, so "0",
  // "65536" and "5000x" are refused.
  if (port.empty() || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return invalid;
  }
  return Endpoint{canonical, static_cast<uint16_t>(value)};
}

}  // namespace platform::sockets
