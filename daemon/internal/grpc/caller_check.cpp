/*
 * Decides whether a call may use the service. admit finds the caller's account from the peer text
 * and the listening endpoint set earlier, then authorizeAccount accepts the administrator or a
 * member of the configured group. Any step that fails refuses the call with PERMISSION_DENIED and
 * a logged warning.
 */
#include "caller_check.h"

#include "platform/accounts.h"

namespace korvald::rpc {

platform::Status authorizeAccount(uid_t uid, const std::string& allowedGroup) {
  if (uid == platform::accounts::administrator_uid()) return {};
  const std::string account = "account " + std::to_string(uid);
  // With no group configured only the administrator is allowed, and no group lookup is made.
  if (allowedGroup.empty()) return platform::Error(account + " is not the administrator");
  const std::string who = account + " is neither the administrator nor a member of group \"" + allowedGroup + "\"";
  platform::Result<bool> member = platform::accounts::user_in_group(uid, allowedGroup);
  // A failed membership lookup refuses the call, with its error appended to the reason.
  if (!member) return platform::Error(who + " (" + member.error().message() + ")");
  if (!*member) return platform::Error(who);
  return {};
}

platform::Result<uid_t> callerAccount(const platform::sockets::Endpoint& listening, const std::string& peer) {
  auto remote = platform::sockets::parse_endpoint(peer);
  if (!remote) return remote.error();
  return platform::sockets::peer_owner(listening, *remote);
}

void CallerCheck::setListening(const platform::sockets::Endpoint& listening) {
  std::lock_guard lock(mu_);
  listening_ = listening;
}

std::optional<platform::sockets::Endpoint> CallerCheck::listening() const {
  std::lock_guard lock(mu_);
  return listening_;
}

grpc::Status CallerCheck::admit(const grpc::ServerContext& ctx, const char* method) const {
  const std::string peer = ctx.peer();
  auto local = listening();
  // Starts as a refusal, so calls arriving before setListening are turned away.
  platform::Status allowed = platform::Error("the server's listening address is not known yet");
  logging::Fields fields{{"method", method}, {"peer", peer}};
  if (local) {
    platform::Result<uid_t> uid = callerAccount(*local, peer);
    if (!uid) {
      allowed = platform::Error::wrap("cannot identify the caller", uid.error());
    } else {
      // The uid is logged only once the caller was identified.
      fields.push_back({"uid", *uid});
      allowed = authorizeAccount(*uid, allowedGroup_);
    }
  }
  if (allowed) return grpc::Status::OK;
  fields.push_back(logging::err(allowed.error()));
  log_.warn("refused RPC caller", std::move(fields));
  return {grpc::StatusCode::PERMISSION_DENIED, "permission denied: " + allowed.error().message()};
}

}  // namespace korvald::rpc
