#pragma once
// Server reflection in both published versions (grpc.reflection.v1 and
// grpc.reflection.v1alpha .ServerReflection), over the process's registry
// of generated descriptors. The gRPC library of this platform only serves
// v1alpha, with a thread held for each stream and every request echoed
// whole; both are served here instead, without a thread and with small
// requests only.
#include <memory>
#include <string>
#include <vector>

#include "call_bounds.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace korvald::rpc {

/// What both versions answer with: the services to list, the bounds that
/// count each stream's requests and replies, and the largest request.
struct ReflectionSource {
  std::vector<std::string> services;
  std::shared_ptr<CallBounds> bounds;
  size_t maxRequestBytes = kMaxReflectionRequestBytes;
};

/// Answers list_services with the services and the file, symbol and
/// extension requests from the generated descriptor pool. A request larger
/// than the limit ends its stream with RESOURCE_EXHAUSTED; its bytes and
/// those of its answer count toward the caller's bytes in flight.
class ReflectionV1 final : public grpc::reflection::v1::ServerReflection::CallbackService {
 public:
  explicit ReflectionV1(ReflectionSource source) : source_(std::move(source)) {}

  grpc::ServerBidiReactor<grpc::reflection::v1::ServerReflectionRequest,
                          grpc::reflection::v1::ServerReflectionResponse>*
  ServerReflectionInfo(grpc::CallbackServerContext* ctx) override;

 private:
  const ReflectionSource source_;
};

/// The same for clients that ask the older version.
class ReflectionV1alpha final : public grpc::reflection::v1alpha::ServerReflection::CallbackService {
 public:
  explicit ReflectionV1alpha(ReflectionSource source) : source_(std::move(source)) {}

  grpc::ServerBidiReactor<grpc::reflection::v1alpha::ServerReflectionRequest,
                          grpc::reflection::v1alpha::ServerReflectionResponse>*
  ServerReflectionInfo(grpc::CallbackServerContext* ctx) override;

 private:
  const ReflectionSource source_;
};

}  // namespace korvald::rpc
