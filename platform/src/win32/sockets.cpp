// Sockets on Windows: Winsock, the loopback listener, the machine's own
// addresses (GetAdaptersAddresses) and the owners of TCP connections (the
// IP helper's TCP tables with their owning processes, and those processes'
// tokens).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <vector>

#include "platform/local_addresses.h"
#include "platform/loopback_listener.h"
#include "platform/socket_owner.h"
#include "platform/socket_process.h"
#include "platform/unique_handle.h"
#include "win32_support.h"

namespace platform {

// Closes the current socket unless it is none or the same socket being set again, so reset(get())
// keeps it open.
void UniqueSocket::reset(NativeSocket socket) noexcept {
  if (socket_ != kNone && socket_ != socket) ::closesocket(static_cast<SOCKET>(socket_));
  socket_ = socket;
}

namespace {

// Winsock is started once, before the first socket, and kept.
bool winsock_started() {
  // The static is initialized once, thread-safely, so WSAStartup runs at most once and a failure
  // is cached rather than retried.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace

namespace sockets {

LoopbackListener listen_loopback(uint16_t port, const ListenOptions& options) {
  LoopbackListener out;
  if (!winsock_started()) {
    out.step = "socket";
    out.error = WSANOTINITIALISED;
    return out;
  }
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket.
  UniqueSocket socket(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  const SOCKET s = static_cast<SOCKET>(socket.get());
  if (!socket) {
    out.step = "socket";
    out.error = ::WSAGetLastError();
    return out;
  }
  // No other program may bind the same address beside ours. (SO_REUSEADDR,
  // which here lets a listener reuse a port in TIME_WAIT, would let one
  // take it over on Windows; such a port needs nothing there.)
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  if (options.nonblocking) {
    u_long nonblocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Port 0 lets the system choose; getsockname below then reads the port actually bound, an
  // ephemeral one rather than 0.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    out.step = "bind";
  } else if (::listen(s, options.backlog) != 0) {
    out.step = "listen";
  } else if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    out.step = "getsockname";
  } else {
    out.fd = std::move(socket);
    out.port = ntohs(addr.sin_port);
    return out;
  }
  // The code is read while socket still owns the handle, before it is closed on return.
  out.error = ::WSAGetLastError();
  return out;
}

namespace {

// address holds the bytes inet_pton writes, in network order, so they compare directly with the
// TCP table's address fields.
struct RawEndpoint {
  int family = AF_INET;
  unsigned char address[16] = {};
  uint16_t port = 0;  // host order
};

std::optional<RawEndpoint> raw_of(const Endpoint& endpoint) {
  RawEndpoint raw;
  raw.port = endpoint.port;
  if (::inet_pton(AF_INET, endpoint.ip.c_str(), raw.address) == 1) return raw;
  raw.family = AF_INET6;
  if (::inet_pton(AF_INET6, endpoint.ip.c_str(), raw.address) == 1) return raw;
  return std::nullopt;
}

Result<Endpoint> name_of(SOCKET s, bool peer) {
  sockaddr_storage address{};
  int len = sizeof address;
  int rc = peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&address), &len)
                : ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &len);
  if (rc != 0) return win32::error(peer ? "getpeername" : "getsockname", static_cast<DWORD>(::WSAGetLastError()));
  return endpoint_of(address);
}

template <class Table>
Result<std::vector<unsigned char>> tcp_table(ULONG family, TCP_TABLE_CLASS kind) {
  // The table can grow between the size report and the read, so the buffer becomes the reported
  // size plus 4096 bytes and the read repeats until it fits.
  std::vector<unsigned char> buf(16384);
  for (;;) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, kind, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return win32::error("read the TCP table", rc);
    buf.resize(size + 4096);
  }
}

// The table keeps the port in network order in the low 16 bits: for 8080 (0x1F90) the
// little-endian DWORD is 0x901F, the cast keeps 0x901F and ntohs gives 0x1F90.
uint16_t port_of(DWORD network_order) { return ntohs(static_cast<u_short>(network_order)); }

// The owning process of the connection from `from` to `to` (or, with no
// `to`, of the listener on `from`); 0 when the table has no such row or
// does not know its owner.
Result<DWORD> owning_process(const RawEndpoint& from, const RawEndpoint* to) {
  const TCP_TABLE_CLASS kind = to ? TCP_TABLE_OWNER_PID_CONNECTIONS : TCP_TABLE_OWNER_PID_LISTENER;
  if (from.family == AF_INET) {
    auto buf = tcp_table<MIB_TCPTABLE_OWNER_PID>(AF_INET, kind);
    if (!buf) return buf.error();
    auto* table = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(buf->data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& row = table->table[i];
      // from is matched against the row's local end; with to, the remote end must match too and
      // the connection must be established, and the first matching row wins.
      if (memcmp(&row.dwLocalAddr, from.address, 4) != 0 || port_of(row.dwLocalPort) != from.port) continue;
      if (to && (memcmp(&row.dwRemoteAddr, to->address, 4) != 0 || port_of(row.dwRemotePort) != to->port)) continue;
      if (to && row.dwState != MIB_TCP_STATE_ESTAB) continue;
      return row.dwOwningPid;
    }
    return DWORD{0};
  }
  auto buf = tcp_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, kind);
  if (!buf) return buf.error();
  auto* table = reinterpret_cast<MIB_TCP6TABLE_OWNER_PID*>(buf->data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    if (memcmp(row.ucLocalAddr, from.address, 16) != 0 || port_of(row.dwLocalPort) != from.port) continue;
    if (to && (memcmp(row.ucRemoteAddr, to->address, 16) != 0 || port_of(row.dwRemotePort) != to->port)) continue;
    if (to && row.dwState != MIB_TCP_STATE_ESTAB) continue;
    return row.dwOwningPid;
  }
  return DWORD{0};
}

// The peer of the connection between `local` (ours) and `remote`: the
// owning process of the row whose local end is `remote`, and its user.
Result<PeerSocket> peer_of(const Endpoint& local, const Endpoint& remote) {
  const std::string action = "find the owner of " + text_of(remote);
  auto ours = raw_of(local);
  auto theirs = raw_of(remote);
  if (!ours || !theirs || ours->family != theirs->family) return Error(action + ": not a TCP/IP endpoint");
  // The arguments are swapped: the row sought is the peer's own view of the connection, whose
  // local end is remote and remote end is ours, so only a peer on this machine is found.
  auto pid = owning_process(*theirs, &*ours);
  if (!pid) return Error::wrap(action, pid.error());
  if (*pid == 0) return Error(action + ": no process owns the connection in the TCP table");
  auto user = win32::process_user(*pid);
  if (!user) return Error::wrap(action, user.error());
  PeerSocket peer;
  peer.uid = *user;
  peer.process = *pid;
  return peer;
}

}  // namespace

Result<PeerSocket> peer_socket(NativeSocket fd) {
  auto local = name_of(static_cast<SOCKET>(fd), false);
  if (!local) return local.error();
  auto remote = name_of(static_cast<SOCKET>(fd), true);
  if (!remote) return remote.error();
  return peer_of(*local, *remote);
}

Result<AccountId> peer_owner(const Endpoint& local, const Endpoint& remote) {
  auto peer = peer_of(local, remote);
  if (!peer) return peer.error();
  return peer->uid;
}

// A pid of 0 never matches, since owning_process uses 0 for an unknown owner.
bool process_holds_socket(ProcessId pid, const PeerSocket& peer) { return pid != 0 && peer.process == pid; }

Result<ProcessId> listener_process(const Endpoint& endpoint) {
  const std::string action = "find the listener on " + text_of(endpoint);
  auto raw = raw_of(endpoint);
  if (!raw) return Error(action + ": not a TCP/IP endpoint");
  // A null to selects the listener table and matches only the local end.
  auto pid = owning_process(*raw, nullptr);
  if (!pid) return Error::wrap(action, pid.error());
  if (*pid == 0) return Error(action + ": no process owns a listener there in the TCP table");
  return ProcessId{*pid};
}

Result<AccountId> listener_owner(const Endpoint& endpoint) {
  auto pid = listener_process(endpoint);
  if (!pid) return pid.error();
  return win32::process_user(*pid);
}

Result<bool> peer_held_by(NativeSocket fd, ProcessId pid) {
  auto peer = peer_socket(fd);
  if (!peer) return peer.error();
  return process_holds_socket(pid, *peer);
}

}  // namespace sockets

namespace net {

Result<std::vector<std::string>> local_addresses() {
  if (!winsock_started()) return Error("read the local addresses: Winsock did not start");
  std::vector<unsigned char> buf(16384);
  ULONG rc;
  // At most four tries, each resizing to the size the call asked for; if it still overflows, that
  // status is returned as an error below.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG size = static_cast<ULONG>(buf.size());
    rc = ::GetAdaptersAddresses(AF_UNSPEC,
                                GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc != ERROR_BUFFER_OVERFLOW) break;
    buf.resize(size);
  }
  std::vector<std::string> out;
  // ERROR_NO_DATA means no adapters, giving an empty list rather than an error.
  if (rc == ERROR_NO_DATA) return out;
  if (rc != NO_ERROR) return win32::error("read the local addresses", rc);
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); adapter; adapter = adapter->Next) {
    for (auto* a = adapter->FirstUnicastAddress; a; a = a->Next) {
      char text[INET6_ADDRSTRLEN] = {};
      const sockaddr* address = a->Address.lpSockaddr;
      // Only unicast IPv4 and IPv6 addresses are kept; other families are skipped.
      if (address->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
      } else if (address->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
      } else {
        continue;
      }
      // An address on several adapters appears once, in first-seen order.
      if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
  }
  return out;
}

}  // namespace net
}  // namespace platform
