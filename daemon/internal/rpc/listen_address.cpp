#include "listen_address.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <string_view>

#include "platform/ascii.h"

namespace korvald::rpc {
namespace {

platform::Result<uint16_t> parsePort(const std::string& text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return platform::Error("invalid port \"" + text + "\"");
  }
  return static_cast<uint16_t>(value);
}

bool isLoopback(const std::string& host, bool bracketed) {
  if (bracketed) {
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool isLocalhost(const std::string& host) {
  static constexpr std::string_view kName = "localhost";
  if (host.size() != kName.size()) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    if (platform::ascii_lower(host[i]) != kName[i]) return false;
  }
  return true;
}

}  // namespace

platform::Result<ListenAddress> listenAddressFor(const std::string& socketPath) {
  bool hostAndPort = socketPath.find(':') != std::string::npos && socketPath.find('\\') == std::string::npos;
  ListenAddress out;
  out.requested = hostAndPort ? socketPath : kDefaultListenAddress;

  const std::string& text = out.requested;
  size_t colon = text.rfind(':');
  std::string host = text.substr(0, colon);
  auto port = parsePort(text.substr(colon + 1));
  if (!port) return port.error();
  out.port = *port;

  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (host.empty() && !bracketed) {
    host = "127.0.0.1";
    out.hostFilledIn = true;
  }
  // The loopback name means the address the desktop program connects to.
  if (!bracketed && isLocalhost(host)) host = "127.0.0.1";
  if (!isLoopback(host, bracketed)) {
    return platform::Error("\"" + host + "\" is not a loopback address");
  }
  out.host = host;
  out.address = (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(out.port);
  return out;
}

}  // namespace korvald::rpc
