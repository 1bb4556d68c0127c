#pragma once
// One status stream: an update is written when the tunnel manager offers
// an event, so a stream that waits holds no thread.
#include <memory>

#include "daemon/proto/daemon.grpc.pb.h"
#include "status_streams.h"
#include "tunnel_manager.h"

namespace korvald::rpc {

/// Room of a status stream's event queue.
inline constexpr size_t kStatusStreamRoom = 10;

/// The reactor of a status stream: one StatusUpdate per tunnel event until
/// the client leaves, a send fails or `streams` closes it (UNAVAILABLE).
grpc::ServerWriteReactor<StatusUpdate>* statusStream(grpc::CallbackServerContext* ctx,
                                                     std::shared_ptr<TunnelManager> tunnelMgr,
                                                     StatusStreams& streams);

}  // namespace korvald::rpc
