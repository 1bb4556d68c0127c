#pragma once
// Server reflection, version v1 (grpc.reflection.v1.ServerReflection), over
// the process's registry of generated descriptors. The gRPC library of this
// platform only serves v1alpha; v1 is what current clients ask first.
#include <string>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"

namespace korvald::rpc {

/// The full name of the v1alpha reflection service served beside this one.
inline constexpr const char* kReflectionV1alpha = "grpc.reflection.v1alpha.ServerReflection";

/// Answers list_services with `services` and the file, symbol and extension
/// requests from the generated descriptor pool.
/// A stream holds no thread while it waits for the client.
class ReflectionV1 final : public grpc::reflection::v1::ServerReflection::CallbackService {
 public:
  explicit ReflectionV1(std::vector<std::string> services) : services_(std::move(services)) {}

  grpc::ServerBidiReactor<grpc::reflection::v1::ServerReflectionRequest,
                          grpc::reflection::v1::ServerReflectionResponse>*
  ServerReflectionInfo(grpc::CallbackServerContext* ctx) override;

 private:
  const std::vector<std::string> services_;
};

}  // namespace korvald::rpc
