// What every form of the IPv6 block shares: which names and addresses it
// takes.
#include "platform/leak_block.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace platform::leak {
namespace {

// inet_pton returns 1 only for a complete, valid address of that family. The 16-byte buffer holds
// an IPv6 address, and its contents are discarded.
bool parses(int family, const std::string& text) {
  unsigned char out[16];
#ifdef _WIN32
  return InetPtonA(family, text.c_str(), out) == 1;
#else
  return ::inet_pton(family, text.c_str(), out) == 1;
#endif
}

// {"a", "b"} gives "a,b".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

}  // namespace

bool is_ipv6_literal(const std::string& address) { return parses(AF_INET6, address); }

// Allows 1 to 15 ASCII letters or digits only, so no quote, space or separator can reach rule text
// built from the name.
bool is_plain_adapter_name(const std::string& name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Stops at the first bad entry. Servers may be IPv4 or IPv6, and empty lists pass.
Status check(const Allowed& allowed) {
  for (const std::string& name : allowed.adapters) {
    if (!is_plain_adapter_name(name)) return Error("not a tunnel adapter name the block takes: \"" + name + "\"");
  }
  for (const std::string& server : allowed.servers) {
    if (!parses(AF_INET, server) && !parses(AF_INET6, server)) {
      return Error("not an IP address: \"" + server + "\"");
    }
  }
  return {};
}

std::string text_of(const Allowed& allowed) {
  return "adapters=" + joined(allowed.adapters) + " servers=" + joined(allowed.servers);
}

}  // namespace platform::leak
