/*
 * Decides whether the caller behind an accepted connection may use the service. identify reads the
 * connection's peer socket, and check turns it into a Verdict: it tests the account first, and
 * only for the administrator's sockets does it scan the engine processes for one that holds the
 * socket. Refusals from the account test are kept per uid for one second, in a map guarded by a
 * mutex.
 */
#include "caller_check.h"

#include "platform/accounts.h"
#include "platform/socket_owner.h"

namespace korvald::rpc::admission {

platform::Status authorizeAccount(uid_t uid, const std::string& allowedGroup) {
  if (uid == platform::accounts::administrator_uid()) return {};
  const std::string account = "account " + std::to_string(uid);
  // With no group configured, only the administrator passes, and no group lookup is made.
  if (allowedGroup.empty()) return platform::Error(account + " is not the administrator");
  const std::string who = account + " is neither the administrator nor a member of group \"" + allowedGroup + "\"";
  platform::Result<bool> member = platform::accounts::user_in_group(uid, allowedGroup);
  // A failed membership lookup refuses the caller, with the lookup's error appended to the reason.
  if (!member) return platform::Error(who + " (" + member.error().message() + ")");
  if (!*member) return platform::Error(who);
  return {};
}

platform::Status CallerCheck::authorize(uid_t uid) const {
  constexpr auto kRemembered = std::chrono::seconds(1);
  constexpr size_t kMostRemembered = 1024;
  const auto now = std::chrono::steady_clock::now();
  // The lock stays held across the account lookup as well, so lookups from concurrent calls run
  // one at a time.
  std::lock_guard lock(mu_);
  if (auto it = refused_.find(uid); it != refused_.end()) {
    if (now < it->second.until) return it->second.reason;
    refused_.erase(it);
  }
  platform::Status allowed = authorizeAccount(uid, allowedGroup_);
  if (!allowed) {
    // At 1024 remembered refusals the whole map is emptied rather than pruned; the accounts it
    // dropped are simply looked up again.
    if (refused_.size() >= kMostRemembered) refused_.clear();
    refused_.insert_or_assign(uid, Refusal{allowed.error(), now + kRemembered});
  }
  return allowed;
}

platform::Result<platform::sockets::PeerSocket> CallerCheck::identify(int fd) const {
  return platform::sockets::peer_socket(fd);
}

Verdict CallerCheck::check(const platform::Result<platform::sockets::PeerSocket>& peer) const {
  if (!peer) return {std::nullopt, platform::Error::wrap("cannot identify the caller", peer.error())};
  // The account first: a refused one costs no engine lookup. The engines run
  // as the administrator, so only the administrator's sockets can be theirs.
  platform::Status allowed = authorize(peer->uid);
  if (!allowed || peer->uid != platform::accounts::administrator_uid()) return {peer->uid, std::move(allowed)};
  // With no engine source set, the list is empty and the administrator's socket is admitted.
  for (pid_t engine : engines_ ? engines_() : std::vector<pid_t>{}) {
    if (platform::sockets::process_holds_socket(engine, *peer)) {
      return {peer->uid, platform::Error("the connection comes through the service's own engine (process " +
                                         std::to_string(engine) + ")")};
    }
  }
  return {peer->uid, {}};
}

}  // namespace korvald::rpc::admission
