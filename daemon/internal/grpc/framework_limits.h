#pragma once
// The RPC framework's own bounds, set from the server's one Limits.
#include <cstddef>

#include <grpcpp/grpcpp.h>

#include "rpc_limits.h"

namespace korvald::rpc {

/// Memory the framework may hold for connections and calls.
inline constexpr size_t kMemoryQuota = 64u << 20;
/// The largest message received or sent (the framework's default for
/// received ones, made explicit).
inline constexpr int kMaxMessageBytes = 4 << 20;

/// Threads the framework may run for synchronous calls and polling. No
/// service here is served that way (each holds no thread while it waits),
/// so this only caps the framework's own threads, at one for every call the
/// call bounds let in.
size_t frameworkThreads(const CallLimits& calls);

/// Sets on `builder` the streams per connection, the header size and the
/// frame size of `limits.http2` (the framework advertises them), the threads for
/// `limits.calls`, the memory quota and the message size above.
void applyFrameworkLimits(grpc::ServerBuilder& builder, const Limits& limits);

}  // namespace korvald::rpc
