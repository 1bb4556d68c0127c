#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "child_group.h"
#include "platform/unique_fd.h"

namespace platform::sockets {
namespace {

constexpr int kStateTimeWait = 0x06;
constexpr int kStateListen = 0x0A;
constexpr int kStateNewSynRecv = 0x0C;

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

Result<Address> address_of(const sockaddr_storage& sa) {
  Address a;
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    a.ip = mapped(in.sin_addr);
    a.port = ntohs(in.sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    a.ip = in6.sin6_addr;
    a.port = ntohs(in6.sin6_port);
  } else {
    return Error("not a TCP/IP socket");
  }
  return a;
}

std::string text_of(const Address& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&a.ip)) {
    inet_ntop(AF_INET, &a.ip.s6_addr[12], text, sizeof text);
    return std::string(text) + ":" + std::to_string(a.port);
  }
  inet_ntop(AF_INET6, &a.ip, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(a.port);
}

// The inet_diag address words of `a` for `family`.
void put_address(const Address& a, int family, __be32 out[4]) {
  if (family == AF_INET) {
    std::memcpy(out, &a.ip.s6_addr[12], 4);
  } else {
    std::memcpy(out, &a.ip, 16);
  }
}

Address from_diag(int family, const __be32 words[4], __be16 port) {
  Address a;
  a.port = ntohs(port);
  if (family == AF_INET) {
    in_addr v4;
    std::memcpy(&v4, words, 4);
    a.ip = mapped(v4);
  } else {
    std::memcpy(&a.ip, words, 16);
  }
  return a;
}

// One exact socket-diagnostics lookup of the socket at `theirs` connected to
// `ours`: the kernel answers for that one connection, whatever the size of
// the socket table.
Result<PeerSocket> diag_lookup(const Address& ours, const Address& theirs) {
  const Error none("no local socket for peer " + text_of(theirs));
  // IPv4 connections are in the IPv4 table also when seen through a
  // dual-stack socket as IPv4-mapped addresses.
  const int family = IN6_IS_ADDR_V4MAPPED(&ours.ip) && IN6_IS_ADDR_V4MAPPED(&theirs.ip) ? AF_INET : AF_INET6;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.req.sdiag_family = static_cast<__u8>(family);
  request.req.sdiag_protocol = IPPROTO_TCP;
  request.req.idiag_states = ~0u;
  request.req.id.idiag_sport = htons(theirs.port);
  request.req.id.idiag_dport = htons(ours.port);
  put_address(theirs, family, request.req.id.idiag_src);
  put_address(ours, family, request.req.id.idiag_dst);
  request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return Error(std::string("socket diagnostics: ") + std::strerror(errno));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char reply[8192];
  ssize_t got = -1;
  if (::sendto(nl.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof request)) {
    got = retry_on_eintr([&] { return ::recv(nl.get(), reply, sizeof reply, 0); });
  }
  const int cause = errno;
  nl.reset();
  if (got < 0) return Error(std::string("socket diagnostics: ") + std::strerror(cause));

  size_t left = static_cast<size_t>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (error == ENOENT) return none;
      return Error(std::string("socket diagnostics: ") + std::strerror(error));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The lookup falls back to a listener on the peer's port; only the
    // connection itself counts. A closed socket lingers without a holder
    // (no inode, uid 0) and must not pass as the administrator's.
    Address local = from_diag(m->idiag_family, m->id.idiag_src, m->id.idiag_sport);
    Address remote = from_diag(m->idiag_family, m->id.idiag_dst, m->id.idiag_dport);
    if (!(local == theirs) || !(remote == ours)) return none;
    if (m->idiag_state == kStateTimeWait || m->idiag_state == kStateListen || m->idiag_state == kStateNewSynRecv ||
        m->idiag_inode == 0) {
      return none;
    }
    PeerSocket peer{m->idiag_uid, m->idiag_inode};
    size_t attributes = h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg));
    for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(m) + NLMSG_ALIGN(sizeof *m));
         RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
      if (a->rta_type == INET_DIAG_CGROUP_ID && RTA_PAYLOAD(a) >= sizeof peer.group) {
        std::memcpy(&peer.group, RTA_DATA(a), sizeof peer.group);
      }
    }
    return peer;
  }
  return Error("socket diagnostics: no answer for peer " + text_of(theirs));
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

Result<PeerSocket> peer_socket(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t llen = sizeof local, rlen = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rlen) != 0) {
    return Error(std::string("not a connected socket: ") + std::strerror(errno));
  }
  auto ours = address_of(local);
  if (!ours) return ours.error();
  auto theirs = address_of(remote);
  if (!theirs) return theirs.error();
  return diag_lookup(*ours, *theirs);
}

Result<uid_t> peer_owner(const Endpoint& local, const Endpoint& remote) {
  auto ours = address_of(local);
  if (!ours) return ours.error();
  auto theirs = address_of(remote);
  if (!theirs) return theirs.error();
  auto peer = diag_lookup(*ours, *theirs);
  if (!peer) return peer.error();
  return peer->uid;
}

bool process_holds_socket(pid_t pid, ino_t inode) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  char target[64];
  bool found = false;
  while (!found) {
    dirent* entry = ::readdir(dir);
    if (!entry) break;
    if (entry->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
    found = n == static_cast<ssize_t>(wanted.size()) && wanted.compare(0, wanted.size(), target, wanted.size()) == 0;
  }
  ::closedir(dir);
  return found;
}

bool process_holds_socket(pid_t pid, const PeerSocket& peer) {
  std::optional<uint64_t> group = detail::group_of(pid);
  if (group && peer.group != 0) return peer.group == *group;
  return process_holds_socket(pid, peer.inode);
}

Result<pid_t> listener_process(const Endpoint& endpoint) {
  auto wanted = address_of(endpoint);
  if (!wanted) return wanted.error();
  unsigned long inode = 0;
  for (const Row& row : read_tables()) {
    if (row.state == kStateListen && row.local == *wanted && row.inode != 0) inode = row.inode;
  }
  if (inode == 0) return Error("no listener on " + text_of(endpoint));
  DIR* proc = ::opendir("/proc");
  if (!proc) return Error(std::string("read /proc: ") + std::strerror(errno));
  std::optional<pid_t> found;
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(entry->d_name, entry->d_name + std::strlen(entry->d_name), pid);
    if (ec != std::errc() || *end != '\0') continue;
    if (process_holds_socket(pid, static_cast<ino_t>(inode))) {
      found = pid;
      break;
    }
  }
  ::closedir(proc);
  if (!found) return Error("no process holds the listener on " + text_of(endpoint));
  return *found;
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
