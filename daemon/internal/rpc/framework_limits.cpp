#include "framework_limits.h"

#include <grpcpp/resource_quota.h>

namespace korvald::rpc {

namespace {

void applyFrameworkLimits(grpc::ChannelArguments& args, const Limits& limits, const std::string& quotaName) {
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  args.SetInt(GRPC_ARG_MAX_CONCURRENT_STREAMS, static_cast<int>(limits.http2.openStreams));
  args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, static_cast<int>(limits.http2.headerBlockBytes));
  // The framework would otherwise raise the frame size it advertises as it
  // measures the link; the counter holds callers to this one.
  args.SetInt(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, static_cast<int>(limits.http2.frameBytes));
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  grpc::ResourceQuota quota(quotaName);
  quota.Resize(kMemoryQuota);
  args.SetResourceQuota(quota);
}

class LimitsOption final : public grpc::ServerBuilderOption {
 public:
  LimitsOption(const Limits& limits, std::string quotaName) : limits_(limits), quotaName_(std::move(quotaName)) {}
  void UpdateArguments(grpc::ChannelArguments* args) override { applyFrameworkLimits(*args, limits_, quotaName_); }
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>*) override {}

 private:
  const Limits limits_;
  const std::string quotaName_;
};

}  // namespace

grpc::ChannelArguments frameworkArguments(const Limits& limits, const std::string& quotaName) {
  grpc::ChannelArguments args;
  applyFrameworkLimits(args, limits, quotaName);
  return args;
}

std::unique_ptr<grpc::ServerBuilderOption> frameworkLimits(const Limits& limits, const std::string& quotaName) {
  return std::make_unique<LimitsOption>(limits, quotaName);
}

}  // namespace korvald::rpc
