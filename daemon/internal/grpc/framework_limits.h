#pragma once
// The RPC framework's own bounds for the connections that were admitted.
#include <cstddef>

#include <grpcpp/grpcpp.h>

namespace korvald::rpc {

/// Calls open at once on one connection.
inline constexpr int kMaxStreamsPerConnection = 16;
/// Threads the framework may run for calls and polling.
inline constexpr int kMaxThreads = 32;
/// Memory the framework may hold for connections and calls.
inline constexpr size_t kMemoryQuota = 64u << 20;
/// The largest message received or sent (the framework's default for
/// received ones, made explicit).
inline constexpr int kMaxMessageBytes = 4 << 20;
/// The largest header block of a call.
inline constexpr int kMaxMetadataBytes = 16 << 10;

/// Sets the bounds above on `builder`.
void applyFrameworkLimits(grpc::ServerBuilder& builder);

}  // namespace korvald::rpc
