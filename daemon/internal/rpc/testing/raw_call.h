#pragma once
// A call of any method with request bytes as given, so tests can send what a
// generated client never would.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/sync_stream.h>

namespace korvald::rpc::testing {

/// The outcome of one call: the status and the replies' bytes.
struct RawOutcome {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  int replies = 0;
  std::vector<std::string> bodies;
};

inline std::string bytesOf(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string out;
  for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

/// Calls `method` ("/korvald.Korvald/GetStatus") with `bytes` as the request.
/// A server-streaming method's replies are read until the end (a
/// bidirectional method is called the same way: one message, then the end of
/// the client's side); with `repliesWanted` the caller ends it itself
/// (CANCELLED) once that many have come. The generated
/// stubs use the same two call helpers with typed messages; here the message
/// is a byte buffer.
inline RawOutcome rawCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& method, bool stream,
                          const std::string& bytes,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(5000), int repliesWanted = 0) {
  grpc::Slice slice(bytes);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  RawOutcome out;
  grpc::Status status;
  if (stream) {
    grpc::internal::RpcMethod rpc(method.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING);
    std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
        grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(channel.get(), rpc, &ctx, request));
    grpc::ByteBuffer reply;
    while (reader->Read(&reply)) {
      ++out.replies;
      out.bodies.push_back(bytesOf(reply));
      if (out.replies == repliesWanted) {
        ctx.TryCancel();
        break;
      }
    }
    status = reader->Finish();
  } else {
    grpc::internal::RpcMethod rpc(method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
    grpc::ByteBuffer reply;
    status = grpc::internal::BlockingUnaryCall(channel.get(), rpc, &ctx, request, &reply);
    if (status.ok()) {
      out.replies = 1;
      out.bodies.push_back(bytesOf(reply));
    }
  }
  out.code = status.error_code();
  out.message = status.error_message();
  return out;
}

}  // namespace korvald::rpc::testing
