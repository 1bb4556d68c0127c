#include "platform/socket_process.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace platform::sockets {
namespace {

Error sys_error(const std::string& action) { return Error(action + ": " + std::strerror(errno)); }

void copy_address(const sockaddr_storage& sa, __be16& port, __be32 (&address)[4]) {
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    port = in.sin_port;
    std::memcpy(address, &in.sin_addr, sizeof in.sin_addr);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    port = in6.sin6_port;
    std::memcpy(address, &in6.sin6_addr, sizeof in6.sin6_addr);
  }
}

// The inode of the socket whose own address is `theirs` and whose peer is
// `ours`: one exact socket-diagnostics query.
Result<unsigned long> peer_inode(const sockaddr_storage& ours, const sockaddr_storage& theirs) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = static_cast<__u8>(ours.ss_family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  copy_address(theirs, query.request.id.idiag_sport, query.request.id.idiag_src);
  copy_address(ours, query.request.id.idiag_dport, query.request.id.idiag_dst);
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return sys_error("socket diagnostics");
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    Error e = sys_error("socket diagnostics");
    ::close(nl);
    return e;
  }
  alignas(nlmsghdr) char buffer[8192];
  ssize_t n = ::recv(nl, buffer, sizeof buffer, 0);
  Error failure = n < 0 ? sys_error("socket diagnostics") : Error("socket diagnostics: no answer");
  ::close(nl);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
       h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) return Error("the peer's socket was not found");
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // A socket no process holds any more has no inode.
    if (msg->idiag_inode == 0) return Error("the peer's socket is closed");
    return static_cast<unsigned long>(msg->idiag_inode);
  }
  return failure;
}

}  // namespace

Result<bool> peer_held_by(int fd, pid_t pid) {
  sockaddr_storage ours{}, theirs{};
  socklen_t len = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0) return sys_error("getsockname");
  len = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) return sys_error("getpeername");
  if (ours.ss_family != AF_INET && ours.ss_family != AF_INET6) return Error("not a TCP/IP socket");
  auto inode = peer_inode(ours, theirs);
  if (!inode.ok()) return inode.error();
  const std::string wanted = "socket:[" + std::to_string(*inode) + "]";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec).string() == wanted) return true;
  }
  if (ec) return Error("read the descriptors of process " + std::to_string(pid) + ": " + ec.message());
  return false;
}

}  // namespace platform::sockets
