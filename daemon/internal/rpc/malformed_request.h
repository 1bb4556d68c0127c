#pragma once
// The status text of a request whose message cannot be decoded: the
// framework answers INTERNAL with no text at all.
#include <memory>

#include <grpcpp/support/server_interceptor.h>

namespace korvald::rpc {

/// The text a caller gets for a request message that does not decode.
inline constexpr const char* kMalformedRequest = "malformed request: the request message could not be decoded";

/// An interceptor for every call that gives such a failure kMalformedRequest
/// as its status text. Installed first, so the logging interceptors log the
/// text too.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> malformedRequestText();

}  // namespace korvald::rpc
