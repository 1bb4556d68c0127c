#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace platform::sockets {
namespace {

constexpr int kStateTimeWait = 0x06;
constexpr int kStateListen = 0x0A;

// An address in one form for both tables: IPv4 as IPv4-mapped IPv6.
struct Address {
  in6_addr ip{};
  uint16_t port = 0;
  bool operator==(const Address& o) const { return port == o.port && std::memcmp(&ip, &o.ip, sizeof ip) == 0; }
};

struct Row {
  Address local;
  Address remote;
  int state = 0;
  uid_t uid = 0;
  unsigned long inode = 0;
};

in6_addr mapped(in_addr v4) {
  in6_addr a{};
  a.s6_addr[10] = 0xff;
  a.s6_addr[11] = 0xff;
  std::memcpy(&a.s6_addr[12], &v4, 4);
  return a;
}

bool is_any(const in6_addr& a) { return IN6_IS_ADDR_UNSPECIFIED(&a); }
bool is_mapped_any(const in6_addr& a) { return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr32[3] == 0; }

template <class T>
bool parse_hex(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

// The kernel prints each 32-bit word of the address as the hexadecimal of
// its value in host byte order; reading it back the same way and storing it
// in host order restores the network-order bytes.
bool parse_table_address(std::string_view text, Address& out) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || !parse_hex(text.substr(colon + 1), out.port)) return false;
  std::string_view hex = text.substr(0, colon);
  if (hex.size() == 8) {
    uint32_t word;
    if (!parse_hex(hex, word)) return false;
    in_addr v4;
    std::memcpy(&v4, &word, 4);
    out.ip = mapped(v4);
    return true;
  }
  if (hex.size() != 32) return false;
  for (int i = 0; i < 4; ++i) {
    uint32_t word;
    if (!parse_hex(hex.substr(static_cast<size_t>(i) * 8, 8), word)) return false;
    std::memcpy(&out.ip.s6_addr[i * 4], &word, 4);
  }
  return true;
}

void read_table(const char* path, std::vector<Row>& rows) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    Row row;
    if (!parse_table_address(local, row.local) || !parse_table_address(remote, row.remote) ||
        !parse_hex(state, row.state)) {
      continue;
    }
    auto [uend, uec] = std::from_chars(uid.data(), uid.data() + uid.size(), row.uid);
    auto [iend, iec] = std::from_chars(inode.data(), inode.data() + inode.size(), row.inode);
    if (uec != std::errc() || iec != std::errc()) continue;
    rows.push_back(row);
  }
}

std::vector<Row> read_tables() {
  std::vector<Row> rows;
  read_table("/proc/net/tcp", rows);
  read_table("/proc/net/tcp6", rows);
  return rows;
}

Result<Address> address_of(const Endpoint& e) {
  Address a;
  a.port = e.port;
  in_addr v4;
  if (inet_pton(AF_INET, e.ip.c_str(), &v4) == 1) {
    a.ip = mapped(v4);
  } else if (inet_pton(AF_INET6, e.ip.c_str(), &a.ip) != 1) {
    return Error("invalid address: " + e.ip);
  }
  return a;
}

std::string text_of(const Endpoint& e) {
  return e.ip.find(':') != std::string::npos ? "[" + e.ip + "]:" + std::to_string(e.port)
                                             : e.ip + ":" + std::to_string(e.port);
}

// Replaces the percent-encoded brackets that some gRPC versions write.
std::string decode_brackets(std::string s) {
  for (auto [from, to] : {std::pair{"%5B", "["}, {"%5b", "["}, {"%5D", "]"}, {"%5d", "]"}}) {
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
    if (close == std::string::npos || family == AF_INET) return invalid;
    ip = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
    family = AF_INET6;
  } else {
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
  if (port.empty() || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return invalid;
  }
  return Endpoint{canonical, static_cast<uint16_t>(value)};
}

Result<uid_t> peer_owner(const Endpoint& local, const Endpoint& remote) {
  auto ours = address_of(local);
  if (!ours) return ours.error();
  auto theirs = address_of(remote);
  if (!theirs) return theirs.error();
  for (const Row& row : read_tables()) {
    // A closed connection lingers in TIME_WAIT, and a socket no process holds
    // any more has no inode; both show uid 0 and must not pass as the
    // administrator's.
    if (row.state == kStateTimeWait || row.inode == 0) continue;
    if (row.local == *theirs && row.remote == *ours) return row.uid;
  }
  return Error("no local socket for peer " + text_of(remote));
}

Result<uid_t> listener_owner(const Endpoint& endpoint) {
  auto wanted = address_of(endpoint);
  if (!wanted) return wanted.error();
  const bool v4 = IN6_IS_ADDR_V4MAPPED(&wanted->ip);
  // A connection goes to the most specific listener: one bound to the
  // address itself, else one on the same family's wildcard, else (for IPv4)
  // a dual-stack one on "::".
  std::set<uid_t> by_level[3];
  for (const Row& row : read_tables()) {
    if (row.state != kStateListen || row.local.port != wanted->port) continue;
    if (row.local == *wanted) {
      by_level[0].insert(row.uid);
    } else if (v4 ? is_mapped_any(row.local.ip) : is_any(row.local.ip)) {
      by_level[1].insert(row.uid);
    } else if (v4 && is_any(row.local.ip)) {
      by_level[2].insert(row.uid);
    }
  }
  for (const auto& uids : by_level) {
    if (uids.size() == 1) return *uids.begin();
    if (uids.size() > 1) return Error("sockets of several accounts listen on " + text_of(endpoint));
  }
  return Error("no listener on " + text_of(endpoint));
}

}  // namespace platform::sockets
