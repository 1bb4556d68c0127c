#include "platform/socket_owner.h"

#include <dirent.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "tcp_address.h"

// The listeners of a port, from the kernel's socket tables: for the
// service's warning about a port another program holds. A file of its own,
// so that a program that only asks about connections does not carry it.

namespace platform::sockets {
namespace {

using detail::Address;
using detail::kStateListen;
using detail::mapped;

struct Row {
  Address local;
  Address remote;
  int state = 0;
  uid_t uid = 0;
  unsigned long inode = 0;
};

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

}  // namespace

Result<pid_t> listener_process(const Endpoint& endpoint) {
  auto wanted = detail::address_of(endpoint);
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
  auto wanted = detail::address_of(endpoint);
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
