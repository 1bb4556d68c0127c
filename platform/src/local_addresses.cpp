/*
 * Lists the textual IPv4 and IPv6 addresses on this host's interfaces, each only once, in the
 * order getifaddrs gives them.
 */
#include "platform/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::net {

Result<std::vector<std::string>> local_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error(std::string("getifaddrs: ") + std::strerror(errno));
  std::vector<std::string> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // Entries without an address are skipped, as are families other than IPv4 and IPv6.
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    // An address that appears on several entries is kept once. The check is a linear search over
    // the addresses already collected.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace platform::net
