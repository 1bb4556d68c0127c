#include "daemon_handler.h"

#include "caller_accounts.h"
#include "convert.h"
#include "service_files/service_folder.h"
#include "mapping.h"

namespace korvald::rpc {
namespace {

// A call answered at once, on the framework's thread.
grpc::ServerUnaryReactor* answered(grpc::CallbackServerContext* ctx, grpc::Status status = grpc::Status::OK) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(std::move(status));
  return reactor;
}

// A stream that ends at once with `status` and no message.
template <class Message>
class EmptyStream final : public grpc::ServerWriteReactor<Message> {
 public:
  explicit EmptyStream(grpc::Status status = grpc::Status::OK) { this->Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

}  // namespace

DaemonHandler::DaemonHandler(std::shared_ptr<TunnelManager> tunnelMgr, std::shared_ptr<const config::Config> cfg,
                             logging::Logger log, std::shared_ptr<CallBounds> bounds)
    : tunnelMgr_(std::move(tunnelMgr)), cfg_(std::move(cfg)), log_(std::move(log)), bounds_(std::move(bounds)) {}

grpc::ServerUnaryReactor* DaemonHandler::ConnectTunnel(grpc::CallbackServerContext* ctx, const ConnectRequest* req,
                                                       ConnectResponse* reply) {
  if (grpc::Status refused = bounds_->admit(ctx, req->ByteSizeLong()); !refused.ok()) return answered(ctx, refused);
  platform::Result<tunnel::ServerConfig> params = serverConfigFrom(*req);
  if (!params) return answered(ctx, {grpc::StatusCode::UNKNOWN, params.error().message()});
  params->SingboxBinary = service_files::VetEngine(params->SingboxBinary, "client-supplied", log_);
  if (auto account = callerAccount(ctx->peer())) params->CallerAccount = *account;

  return onWorker(worker_, ctx, [this, ctx, req, reply, params = std::move(*params)](const auto& scope) mutable {
    platform::Status connected = tunnelMgr_->Connect(scope, params);
    if (scope->cancelled()) return endedByClient(*ctx);
    if (!connected) {
      reply->set_success(false);
      reply->set_message(connected.error().message());
      reply->set_state(CONNECTION_STATE_ERROR);
      return grpc::Status::OK;
    }
    reply->set_success(true);
    reply->set_message("connected successfully");
    reply->set_state(CONNECTION_STATE_CONNECTED);
    reply->set_assigned_ip(params.AssignedIP);
    reply->set_interface_name("vpn0");
    reply->set_server_id(req->server_id());
    setTimestamp(reply->mutable_connected_at(), std::chrono::system_clock::now());
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* DaemonHandler::DisconnectTunnel(grpc::CallbackServerContext* ctx,
                                                          const DisconnectRequest* req,
                                                          DisconnectResponse* reply) {
  if (grpc::Status refused = bounds_->admit(ctx, req->ByteSizeLong()); !refused.ok()) return answered(ctx, refused);
  // The totals are read first: they belong to the connection being ended.
  tunnel::Stats stats = tunnelMgr_->GetStats();
  return onWorker(worker_, ctx, [this, ctx, reply, stats](const auto& scope) {
    tunnelMgr_->Disconnect(scope);
    if (scope->cancelled()) return endedByClient(*ctx);
    int64_t length = 0;
    if (isSet(stats.ConnectedAt)) {
      length = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - stats.ConnectedAt)
                   .count();
    }
    reply->set_success(true);
    reply->set_message("disconnected successfully");
    reply->set_state(CONNECTION_STATE_DISCONNECTED);
    reply->set_total_bytes_sent(stats.BytesSent);
    reply->set_total_bytes_received(stats.BytesReceived);
    reply->set_session_duration_seconds(length);
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* DaemonHandler::GetStatus(grpc::CallbackServerContext* ctx, const StatusRequest* req,
                                                   StatusResponse* reply) {
  if (grpc::Status refused = bounds_->admit(ctx, req->ByteSizeLong()); !refused.ok()) return answered(ctx, refused);
  tunnel::Stats stats = tunnelMgr_->GetStats();
  tunnel::State state = tunnelMgr_->State();
  std::optional<tunnel::ServerConfig> server = tunnelMgr_->GetServerConfig();
  *reply = statusResponseFrom(stats, state, server);
  return answered(ctx);
}

grpc::ServerUnaryReactor* DaemonHandler::ListServers(grpc::CallbackServerContext* ctx, const ListServersRequest* req,
                                                     ListServersResponse*) {
  if (grpc::Status refused = bounds_->admit(ctx, req->ByteSizeLong()); !refused.ok()) return answered(ctx, refused);
  return answered(ctx);
}

grpc::ServerWriteReactor<PingResponse>* DaemonHandler::PingServers(grpc::CallbackServerContext* ctx,
                                                                  const PingRequest* req) {
  return new EmptyStream<PingResponse>(bounds_->admit(ctx, req->ByteSizeLong()));
}

grpc::ServerUnaryReactor* DaemonHandler::SetProtocol(grpc::CallbackServerContext* ctx, const SetProtocolRequest* req,
                                                     SetProtocolResponse* reply) {
  if (grpc::Status refused = bounds_->admit(ctx, req->ByteSizeLong()); !refused.ok()) return answered(ctx, refused);
  reply->set_success(true);
  reply->set_active_protocol(req->protocol());
  return answered(ctx);
}

grpc::ServerUnaryReactor* DaemonHandler::GetConfig(grpc::CallbackServerContext* ctx, const GetConfigRequest* req,
                                                   GetConfigResponse* reply) {
  if (grpc::Status refused = bounds_->admit(ctx, req->ByteSizeLong()); !refused.ok()) return answered(ctx, refused);
  *reply = configResponseFrom(*cfg_);
  return answered(ctx);
}

grpc::ServerWriteReactor<StatusUpdate>* DaemonHandler::StreamStatus(grpc::CallbackServerContext* ctx,
                                                                    const StatusRequest* req) {
  if (grpc::Status refused = bounds_->admit(ctx, req->ByteSizeLong()); !refused.ok()) {
    return new EmptyStream<StatusUpdate>(refused);
  }
  return statusStream(ctx, tunnelMgr_, streams_);
}

void DaemonHandler::EndStreams() { streams_.closeAll(); }

}  // namespace korvald::rpc
