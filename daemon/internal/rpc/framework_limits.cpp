#include "framework_limits.h"

#include <grpcpp/resource_quota.h>

namespace korvald::rpc {

void applyFrameworkLimits(grpc::ServerBuilder& builder, const Limits& limits, const std::string& quotaName) {
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, static_cast<int>(limits.http2.openStreams));
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, static_cast<int>(limits.http2.headerBlockBytes));
  // The framework would otherwise raise the frame size it advertises as it
  // measures the link; the counter holds callers to this one.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, static_cast<int>(limits.http2.frameBytes));
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  grpc::ResourceQuota quota(quotaName);
  quota.Resize(kMemoryQuota);
  builder.SetResourceQuota(quota);
}

}  // namespace korvald::rpc
