#pragma once
// The eight operations of korvald.Korvald on top of the tunnel manager and
// the loaded configuration.
#include <chrono>
#include <memory>

#include "config/config.h"
#include "daemon/proto/daemon.grpc.pb.h"
#include "logging/logger.h"
#include "call_bounds.h"
#include "call_worker.h"
#include "status_stream_reactor.h"
#include "status_streams.h"
#include "tunnel_manager.h"

namespace korvald::rpc {

/// The service's handler. Its calls come only over connections whose caller
/// the acceptor admitted; a call `bounds` refused (also for the bytes of its
/// request) is answered with its refusal and does nothing. No call holds a thread while it waits: Connect
/// and Disconnect run on the handler's own worker, status streams are
/// written when an event comes.
class DaemonHandler final : public Korvald::CallbackService {
 public:
  DaemonHandler(std::shared_ptr<TunnelManager> tunnelMgr, std::shared_ptr<const config::Config> cfg,
                logging::Logger log, std::shared_ptr<CallBounds> bounds);

  grpc::ServerUnaryReactor* ConnectTunnel(grpc::CallbackServerContext* ctx, const ConnectRequest* req,
                                          ConnectResponse* reply) override;
  grpc::ServerUnaryReactor* DisconnectTunnel(grpc::CallbackServerContext* ctx, const DisconnectRequest* req,
                                             DisconnectResponse* reply) override;
  grpc::ServerUnaryReactor* GetStatus(grpc::CallbackServerContext* ctx, const StatusRequest* req,
                                      StatusResponse* reply) override;
  grpc::ServerUnaryReactor* ListServers(grpc::CallbackServerContext* ctx, const ListServersRequest* req,
                                        ListServersResponse* reply) override;
  grpc::ServerWriteReactor<PingResponse>* PingServers(grpc::CallbackServerContext* ctx,
                                                      const PingRequest* req) override;
  grpc::ServerUnaryReactor* SetProtocol(grpc::CallbackServerContext* ctx, const SetProtocolRequest* req,
                                        SetProtocolResponse* reply) override;
  grpc::ServerUnaryReactor* GetConfig(grpc::CallbackServerContext* ctx, const GetConfigRequest* req,
                                      GetConfigResponse* reply) override;
  /// Sends one StatusUpdate per tunnel event until the client leaves, a
  /// send fails or EndStreams is called.
  grpc::ServerWriteReactor<StatusUpdate>* StreamStatus(grpc::CallbackServerContext* ctx,
                                                       const StatusRequest* req) override;

  /// Ends every open status stream with UNAVAILABLE and refuses new ones, so
  /// a graceful stop does not wait for their clients.
  void EndStreams();

 private:
  std::shared_ptr<TunnelManager> tunnelMgr_;
  std::shared_ptr<const config::Config> cfg_;
  logging::Logger log_;
  std::shared_ptr<CallBounds> bounds_;
  StatusStreams streams_;
  // Last: its queued work uses the members above.
  CallWorker worker_;
};

}  // namespace korvald::rpc
