#pragma once
// The one form of a TCP address inside the socket owner lookups: IPv4 as
// IPv4-mapped IPv6, so the kernel's IPv4 and IPv6 tables compare alike.
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/result.h"
#include "platform/socket_address.h"

namespace platform::sockets::detail {

// TCP states as the kernel numbers them.
constexpr int kStateTimeWait = 0x06;
constexpr int kStateListen = 0x0A;
constexpr int kStateNewSynRecv = 0x0C;

struct Address {
  in6_addr ip{};
  uint16_t port = 0;
  bool operator==(const Address& o) const { return port == o.port && std::memcmp(&ip, &o.ip, sizeof ip) == 0; }
};

in6_addr mapped(in_addr v4);

/// The address of an IPv4 or IPv6 literal; "invalid address: IP" otherwise.
Result<Address> address_of(const Endpoint& e);

/// "IP:PORT" (text_of of the endpoint), IPv4 for a mapped address.
std::string text_of(const Address& a);

}  // namespace platform::sockets::detail
