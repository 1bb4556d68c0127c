#pragma once
// Which account each connection handed to the RPC framework belongs to, so
// that a call can tell whose it is: the framework names such a connection
// by its descriptor ("fd:N").
#include <sys/types.h>

#include <optional>
#include <string>

namespace korvald::rpc {

/// Notes that the connection handed to the framework as descriptor `fd` is
/// `uid`'s; a later connection under the same number takes its place.
void noteCallerAccount(int fd, uid_t uid);

/// The account of the connection the framework names `peer`, if noted.
std::optional<uid_t> callerAccount(const std::string& peer);

}  // namespace korvald::rpc
