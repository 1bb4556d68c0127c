#pragma once
// Who may call the service: the administrator account and the members of
// one configured group. Every call of the service's methods passes here
// first; whatever cannot be established is refused.
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>

#include <grpcpp/grpcpp.h>

#include "logging/logger.h"
#include "platform/result.h"
#include "platform/socket_owner.h"

namespace korvald::rpc {

/// Whether the account `uid` may use the service: the administrator, or a
/// member of `allowedGroup`. The error says why not.
platform::Status authorizeAccount(uid_t uid, const std::string& allowedGroup);

/// The account that owns the caller's end of a loopback connection, from the
/// server's listening endpoint and the peer text gRPC reports
/// ("ipv4:127.0.0.1:41234").
platform::Result<uid_t> callerAccount(const platform::sockets::Endpoint& listening, const std::string& peer);

/// The check run at the top of every method of the service.
class CallerCheck {
 public:
  CallerCheck(std::string allowedGroup, logging::Logger log)
      : allowedGroup_(std::move(allowedGroup)), log_(std::move(log)) {}

  /// The endpoint the server listens on: the local side of every call.
  /// Until it is known every call is refused.
  void setListening(const platform::sockets::Endpoint& listening);

  /// OK when the caller of `ctx` may use the service; otherwise
  /// PERMISSION_DENIED with the reason, and a warning entry naming `method`.
  grpc::Status admit(const grpc::ServerContext& ctx, const char* method) const;

 private:
  std::optional<platform::sockets::Endpoint> listening() const;

  const std::string allowedGroup_;
  const logging::Logger log_;
  mutable std::mutex mu_;
  std::optional<platform::sockets::Endpoint> listening_;
};

}  // namespace korvald::rpc
