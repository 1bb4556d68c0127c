/*
 * Maps descriptor numbers to the account noted when a connection was handed over, and turns a
 * framework peer name back into that account through the same map under its mutex.
 */
#include "caller_accounts.h"

#include <charconv>
#include <mutex>
#include <unordered_map>

namespace korvald::rpc {
namespace {

struct Accounts {
  std::mutex mu;
  std::unordered_map<int, uid_t> byFd;
};

Accounts& accounts() {
  static Accounts* all = new Accounts;
  return *all;
}

}  // namespace

void noteCallerAccount(int fd, uid_t uid) {
  Accounts& a = accounts();
  std::lock_guard lock(a.mu);
  a.byFd[fd] = uid;
}

std::optional<uid_t> callerAccount(const std::string& peer) {
  constexpr std::string_view kPrefix = "fd:";
  if (!peer.starts_with(kPrefix)) return std::nullopt;
  int fd = -1;
  const char* end = peer.data() + peer.size();
  auto [at, ec] = std::from_chars(peer.data() + kPrefix.size(), end, fd);
  // Rejects "fd:" alone or with trailing text, as in "fd:7x".
  if (ec != std::errc() || at != end) return std::nullopt;
  Accounts& a = accounts();
  std::lock_guard lock(a.mu);
  auto found = a.byFd.find(fd);
  if (found == a.byFd.end()) return std::nullopt;
  return found->second;
}

}  // namespace korvald::rpc
