#pragma once
// The RPC framework's own bounds, set from the server's one Limits.
#include <cstddef>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/server_builder_option.h>

#include "rpc_limits.h"

namespace korvald::rpc {

/// Memory each framework server may hold for its connections and calls:
/// the administrator's and the other accounts' have a quota each.
inline constexpr size_t kMemoryQuota = 64u << 20;
/// The largest message received or sent (the framework's default for
/// received ones, made explicit).
inline constexpr int kMaxMessageBytes = 4 << 20;

/// The framework's arguments for the streams per connection, the header
/// size and the frame size of `limits.http2` (the framework advertises
/// them), the memory quota (named `quotaName`) and the message size above.
/// Every service here is served by callbacks, which hold no thread while a
/// call waits, so there is no thread bound to set.
grpc::ChannelArguments frameworkArguments(const Limits& limits, const std::string& quotaName);

/// The same arguments as an option of the framework's server builder.
std::unique_ptr<grpc::ServerBuilderOption> frameworkLimits(const Limits& limits, const std::string& quotaName);

}  // namespace korvald::rpc
