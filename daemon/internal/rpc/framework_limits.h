#pragma once
// The RPC framework's own bounds, set from the server's one Limits.
#include <cstddef>
#include <string>

#include <grpcpp/grpcpp.h>

#include "rpc_limits.h"

namespace korvald::rpc {

/// Memory each framework server may hold for its connections and calls:
/// the administrator's and the other accounts' have a quota each.
inline constexpr size_t kMemoryQuota = 64u << 20;
/// The largest message received or sent (the framework's default for
/// received ones, made explicit).
inline constexpr int kMaxMessageBytes = 4 << 20;

/// Threads a framework server may run for synchronous calls and polling. No
/// service here is served that way (each holds no thread while it waits),
/// so this only caps the framework's own threads, at one for every call the
/// call bounds let in: those of other accounts, or as many as one account's
/// for the administrator's server (whose calls no account bound holds).
size_t frameworkThreads(const CallLimits& calls, bool administrator);

/// Sets on `builder` the streams per connection, the header size and the
/// frame size of `limits.http2` (the framework advertises them), `threads`,
/// the memory quota (named `quotaName`) and the message size above.
void applyFrameworkLimits(grpc::ServerBuilder& builder, const Limits& limits, const std::string& quotaName,
                          size_t threads);

}  // namespace korvald::rpc
