#pragma once
// The RPC framework's own bounds for the connections that were admitted.
#include <cstddef>

#include <grpcpp/grpcpp.h>

namespace korvald::rpc::admission {

/// Calls open at once on one connection.
inline constexpr int kMaxStreamsPerConnection = 256;
/// Calls open at once of one account, and of all accounts but the
/// administrator's (held to by the frame guard, frame_guard.h).
inline constexpr int kMaxCallsPerAccount = 256;
inline constexpr int kMaxCallsOfOthers = 768;
/// Threads the framework may run for synchronous calls and polling. Only
/// the library's own v1alpha reflection is served that way (every other
/// service holds no thread while it waits); each of its calls in progress
/// holds one, so there is one for every call the bounds above let in.
inline constexpr int kMaxThreads = kMaxCallsPerAccount + kMaxCallsOfOthers + 16;
/// Memory the framework may hold for connections and calls.
inline constexpr size_t kMemoryQuota = 64u << 20;
/// The largest message received or sent (the framework's default for
/// received ones, made explicit).
inline constexpr int kMaxMessageBytes = 4 << 20;
/// The largest header block of a call.
inline constexpr int kMaxMetadataBytes = 16 << 10;

/// Sets the bounds above on `builder`.
void applyFrameworkLimits(grpc::ServerBuilder& builder);

}  // namespace korvald::rpc::admission
