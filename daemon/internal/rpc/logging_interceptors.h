#pragma once
// The server's two logging interceptors: one entry per unary call, and a
// start and an end entry per streaming call, at debug level. A call that
// begins while the log's level is above debug is not followed at all.
#include <memory>

#include <grpcpp/support/server_interceptor.h>

#include "logging/logger.h"

namespace korvald::rpc {

/// Every unary call: "unary RPC" with `method`, `duration` and, when the
/// call failed, `error`.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> unaryLogging(logging::Logger log);

/// Every streaming call: "stream started" with `method`, then "stream
/// ended" with `method`, `duration` and, when the call failed, `error`.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> streamLogging(logging::Logger log);

}  // namespace korvald::rpc
