/*
 * Applies the framework bounds from framework_limits.h to a server builder: message sizes both
 * ways, streams per connection, header block size, a memory and thread quota, and one completion
 * queue polled by one or two threads.
 */
#include "framework_limits.h"

#include <grpcpp/resource_quota.h>

namespace korvald::rpc::admission {

void applyFrameworkLimits(grpc::ServerBuilder& builder) {
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, kMaxMetadataBytes);
  grpc::ResourceQuota quota("korvald-rpc");
  quota.Resize(kMemoryQuota);
  quota.SetMaxThreads(kMaxThreads);
  builder.SetResourceQuota(quota);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 2);
}

}  // namespace korvald::rpc::admission
