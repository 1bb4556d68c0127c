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

#include <cstring>
#include <optional>

#include "child_group.h"
#include "platform/unique_fd.h"
#include "tcp_address.h"

namespace platform::sockets {
namespace {

using detail::Address;
using detail::kStateListen;
using detail::kStateNewSynRecv;
using detail::kStateTimeWait;
using detail::mapped;
using detail::text_of;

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

// Sends `request` (its header first) to the kernel's socket diagnostics and
// receives the answer to it into `reply`: its length. One netlink socket per
// thread serves every lookup of that thread (the accept loop makes one per
// connection), and is closed after any failure; an answer is taken only when
// it carries the request's own sequence number, so nothing left from an
// earlier exchange is read as this one's.
Result<size_t> exchange(nlmsghdr& request, char* reply, size_t room) {
  thread_local UniqueFd nl;
  thread_local uint32_t sequence = 0;
  const auto failed = [](int cause) {
    nl.reset();
    return Error(std::string("socket diagnostics: ") + std::strerror(cause));
  };
  if (!nl) nl.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return Error(std::string("socket diagnostics: ") + std::strerror(errno));
  request.nlmsg_seq = ++sequence;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &request, request.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(request.nlmsg_len)) {
    return failed(errno);
  }
  for (;;) {
    ssize_t got = retry_on_eintr([&] { return ::recv(nl.get(), reply, room, 0); });
    if (got < 0) return failed(errno);
    const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
    if (NLMSG_OK(h, static_cast<size_t>(got)) && h->nlmsg_seq == request.nlmsg_seq) return static_cast<size_t>(got);
  }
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

  alignas(nlmsghdr) char reply[8192];
  auto answer = exchange(request.header, reply, sizeof reply);
  if (!answer) return answer.error();

  size_t left = *answer;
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

namespace detail {

in6_addr mapped(in_addr v4) {
  in6_addr a{};
  a.s6_addr[10] = 0xff;
  a.s6_addr[11] = 0xff;
  std::memcpy(&a.s6_addr[12], &v4, 4);
  return a;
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

std::string text_of(const Address& a) {
  char text[INET6_ADDRSTRLEN] = {};
  const bool v4 = IN6_IS_ADDR_V4MAPPED(&a.ip);
  inet_ntop(v4 ? AF_INET : AF_INET6, v4 ? static_cast<const void*>(&a.ip.s6_addr[12]) : &a.ip, text, sizeof text);
  return sockets::text_of(Endpoint{text, a.port});
}

}  // namespace detail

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
  auto ours = detail::address_of(local);
  if (!ours) return ours.error();
  auto theirs = detail::address_of(remote);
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
  std::optional<uint64_t> group = platform::detail::group_of(pid);
  if (group && peer.group != 0) return peer.group == *group;
  return process_holds_socket(pid, peer.inode);
}

}  // namespace platform::sockets
