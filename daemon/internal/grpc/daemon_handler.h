#pragma once
// The eight operations of korvald.Korvald on top of the tunnel manager and
// the loaded configuration.
#include <chrono>
#include <memory>

#include "config/config.h"
#include "daemon/proto/daemon.grpc.pb.h"
#include "logging/logger.h"
#include "status_streams.h"
#include "tunnel_manager.h"

namespace korvald::rpc {

/// Room of a status stream's event queue.
inline constexpr size_t kStatusStreamRoom = 10;

/// The service's handler. Its calls come only over connections whose caller
/// the acceptor admitted.
class DaemonHandler final : public Korvald::Service {
 public:
  DaemonHandler(std::shared_ptr<TunnelManager> tunnelMgr, std::shared_ptr<const config::Config> cfg,
                logging::Logger log);

  grpc::Status ConnectTunnel(grpc::ServerContext* ctx, const ConnectRequest* req, ConnectResponse* reply) override;
  grpc::Status DisconnectTunnel(grpc::ServerContext* ctx, const DisconnectRequest* req,
                                DisconnectResponse* reply) override;
  grpc::Status GetStatus(grpc::ServerContext* ctx, const StatusRequest* req, StatusResponse* reply) override;
  grpc::Status ListServers(grpc::ServerContext* ctx, const ListServersRequest* req,
                           ListServersResponse* reply) override;
  grpc::Status PingServers(grpc::ServerContext* ctx, const PingRequest* req,
                           grpc::ServerWriter<PingResponse>* writer) override;
  grpc::Status SetProtocol(grpc::ServerContext* ctx, const SetProtocolRequest* req,
                           SetProtocolResponse* reply) override;
  grpc::Status GetConfig(grpc::ServerContext* ctx, const GetConfigRequest* req, GetConfigResponse* reply) override;
  /// Sends one StatusUpdate per tunnel event until the client leaves, a
  /// send fails or EndStreams is called.
  grpc::Status StreamStatus(grpc::ServerContext* ctx, const StatusRequest* req,
                            grpc::ServerWriter<StatusUpdate>* writer) override;

  /// Ends every open status stream with UNAVAILABLE and refuses new ones, so
  /// a graceful stop does not wait for their clients.
  void EndStreams();

 private:
  std::shared_ptr<TunnelManager> tunnelMgr_;
  std::shared_ptr<const config::Config> cfg_;
  logging::Logger log_;
  StatusStreams streams_;
};

}  // namespace korvald::rpc
