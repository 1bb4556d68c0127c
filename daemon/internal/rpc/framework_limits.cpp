#include "framework_limits.h"

#include <grpcpp/resource_quota.h>

namespace korvald::rpc {

size_t frameworkThreads(const CallLimits& calls, bool administrator) {
  return (administrator ? calls.perAccount : calls.perAccount + calls.ofOthers) + 16;
}

void applyFrameworkLimits(grpc::ServerBuilder& builder, const Limits& limits, const std::string& quotaName,
                          size_t threads) {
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
  quota.SetMaxThreads(static_cast<int>(threads));
  builder.SetResourceQuota(quota);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 2);
}

}  // namespace korvald::rpc
