#pragma once
// Who may call the service: the administrator account and the members of
// one configured group, never through the service's own engines. Every
// connection passes here once, before it reaches the RPC framework.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/result.h"
#include "platform/socket_owner.h"

namespace korvald::rpc::admission {

/// Whether the account `uid` may use the service: the administrator, or a
/// member of `allowedGroup`. The error says why not.
platform::Status authorizeAccount(uid_t uid, const std::string& allowedGroup);

/// The outcome of the check of one connection.
struct Verdict {
  /// The account of the caller's socket, when it could be established.
  std::optional<uid_t> uid;
  /// OK, or why the caller is refused.
  platform::Status allowed;
};

/// The check of a new connection's caller.
class CallerCheck {
 public:
  /// `engines` answers the process ids of the service's running engines.
  CallerCheck(std::string allowedGroup, std::function<std::vector<pid_t>()> engines)
      : allowedGroup_(std::move(allowedGroup)), engines_(std::move(engines)) {}

  /// The caller's socket of the accepted connection `fd`: one lookup.
  platform::Result<platform::sockets::PeerSocket> identify(int fd) const;

  /// Checks the caller `peer` (identified above): its account, and only for
  /// the administrator's sockets whether an engine holds it (an engine runs
  /// as the administrator but carries other accounts' traffic); a started
  /// engine is told by its socket's group at the cost of one comparison.
  Verdict check(const platform::Result<platform::sockets::PeerSocket>& peer) const;

 private:
  /// authorizeAccount, with an account's refusal remembered for a second:
  /// a flood of connections from one account then costs no account
  /// database lookups. Admissions are never remembered.
  platform::Status authorize(uid_t uid) const;

  const std::string allowedGroup_;
  const std::function<std::vector<pid_t>()> engines_;
  struct Refusal {
    platform::Error reason;
    std::chrono::steady_clock::time_point until;
  };
  mutable std::mutex mu_;
  mutable std::unordered_map<uid_t, Refusal> refused_;
};

}  // namespace korvald::rpc::admission
