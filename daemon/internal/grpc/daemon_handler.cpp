/*
 * Serves the Korvald RPCs by turning each request into calls on the tunnel manager or the loaded
 * configuration, and each result into a reply. Connect and Disconnect run under a CallerScope,
 * whose watcher thread cancels the scope handed to the manager once the caller has cancelled or
 * passed its deadline. In that case the handler answers with endedByClient instead of the
 * manager's result. StreamStatus registers a bounded event queue with both the manager and
 * streams_, and EndStreams closes every such queue so their loops return UNAVAILABLE. A refused
 * Connect is still an OK status whose reply carries success false and the error text.
 */
#include "daemon_handler.h"

#include <thread>

#include "caller_accounts.h"
#include "convert.h"
#include "service_files/service_folder.h"
#include "mapping.h"

namespace korvald::rpc {
namespace {

// How often a waiting status stream looks whether its client has left; the
// synchronous API offers no wake-up for that.
constexpr std::chrono::milliseconds kStreamCheckInterval{100};

// The scope handed to the tunnel manager: cancelled once the caller has gone
// (its deadline passed or it cancelled), so a call still waiting for its
// turn then does nothing. The synchronous API has no wake-up for that, so
// the call is looked at while the handler runs.
class CallerScope {
 public:
  explicit CallerScope(grpc::ServerContext& ctx)
      : watch_([this, &ctx] {
          // The watcher wakes every 20 ms until done_ is cancelled. On the first check that finds
          // the call cancelled or past its deadline, it cancels scope once and returns.
          while (!done_->wait_for(kCallerCheckInterval)) {
            if (ctx.IsCancelled() || ctx.deadline() <= std::chrono::system_clock::now()) {
              scope->cancel();
              return;
            }
          }
        }) {}
  // Cancelling done_ wakes the watcher, and the join keeps the thread from outliving ctx or the
  // members it reads.
  ~CallerScope() {
    done_->cancel();
    watch_.join();
  }
  const std::shared_ptr<platform::CancelScope> scope = platform::CancelScope::make();

 private:
  static constexpr std::chrono::milliseconds kCallerCheckInterval{20};
  const std::shared_ptr<platform::CancelScope> done_ = platform::CancelScope::make();
  // Declared last, so the thread starts only after scope and done_ have been built.
  std::thread watch_;
};

// Picks the status for a call whose caller has gone: a deadline already passed gives
// DEADLINE_EXCEEDED, anything else (a cancel) gives CANCELLED.
grpc::Status endedByClient(const grpc::ServerContext& ctx) {
  if (ctx.deadline() <= std::chrono::system_clock::now()) {
    return {grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"};
  }
  return {grpc::StatusCode::CANCELLED, "context canceled"};
}

}  // namespace

DaemonHandler::DaemonHandler(std::shared_ptr<TunnelManager> tunnelMgr, std::shared_ptr<const config::Config> cfg,
                             logging::Logger log)
    : tunnelMgr_(std::move(tunnelMgr)), cfg_(std::move(cfg)), log_(std::move(log)) {}

grpc::Status DaemonHandler::ConnectTunnel(grpc::ServerContext* ctx, const ConnectRequest* req,
                                          ConnectResponse* reply) {
  platform::Result<tunnel::ServerConfig> params = serverConfigFrom(*req);
  // A request the conversion rejects is an RPC error and the manager is never asked; an empty
  // request fails here with "server configuration is required".
  if (!params) return {grpc::StatusCode::UNKNOWN, params.error().message()};
  params->SingboxBinary = service_files::VetEngine(params->SingboxBinary, "client-supplied", log_);
  // The caller's account is set only when one is found for the peer; otherwise the converted value
  // stays.
  if (auto account = callerAccount(ctx->peer())) params->CallerAccount = *account;

  CallerScope caller(*ctx);
  platform::Status connected = tunnelMgr_->Connect(caller.scope, *params);
  // Checked before the result, so a caller that left gets its own status even if the connect went
  // through.
  if (caller.scope->cancelled()) return endedByClient(*ctx);
  // A refused connect is still status OK; the failure travels in the reply as success false with
  // state ERROR.
  if (!connected) {
    reply->set_success(false);
    reply->set_message(connected.error().message());
    reply->set_state(CONNECTION_STATE_ERROR);
    return grpc::Status::OK;
  }
  reply->set_success(true);
  reply->set_message("connected successfully");
  reply->set_state(CONNECTION_STATE_CONNECTED);
  reply->set_assigned_ip(params->AssignedIP);
  reply->set_interface_name("vpn0");
  reply->set_server_id(req->server_id());
  setTimestamp(reply->mutable_connected_at(), std::chrono::system_clock::now());
  return grpc::Status::OK;
}

grpc::Status DaemonHandler::DisconnectTunnel(grpc::ServerContext* ctx, const DisconnectRequest*,
                                             DisconnectResponse* reply) {
  // The totals are read first: they belong to the connection being ended.
  tunnel::Stats stats = tunnelMgr_->GetStats();
  CallerScope caller(*ctx);
  tunnelMgr_->Disconnect(caller.scope);
  if (caller.scope->cancelled()) return endedByClient(*ctx);
  int64_t length = 0;
  // Without a connect time the duration stays 0; otherwise it is whole seconds, truncated, so a
  // session of 90.7 s reports 90.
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
}

grpc::Status DaemonHandler::GetStatus(grpc::ServerContext*, const StatusRequest*, StatusResponse* reply) {
  tunnel::Stats stats = tunnelMgr_->GetStats();
  tunnel::State state = tunnelMgr_->State();
  std::optional<tunnel::ServerConfig> server = tunnelMgr_->GetServerConfig();
  *reply = statusResponseFrom(stats, state, server);
  return grpc::Status::OK;
}

grpc::Status DaemonHandler::ListServers(grpc::ServerContext*, const ListServersRequest*, ListServersResponse*) {
  return grpc::Status::OK;
}

grpc::Status DaemonHandler::PingServers(grpc::ServerContext*, const PingRequest*,
                                        grpc::ServerWriter<PingResponse>*) {
  return grpc::Status::OK;
}

grpc::Status DaemonHandler::SetProtocol(grpc::ServerContext*, const SetProtocolRequest* req,
                                        SetProtocolResponse* reply) {
  reply->set_success(true);
  reply->set_active_protocol(req->protocol());
  return grpc::Status::OK;
}

grpc::Status DaemonHandler::GetConfig(grpc::ServerContext*, const GetConfigRequest*, GetConfigResponse* reply) {
  *reply = configResponseFrom(*cfg_);
  return grpc::Status::OK;
}

grpc::Status DaemonHandler::StreamStatus(grpc::ServerContext* ctx, const StatusRequest*,
                                         grpc::ServerWriter<StatusUpdate>* writer) {
  auto queue = std::make_shared<tunnel::EventQueue>(kStatusStreamRoom);
  // Refused once EndStreams has run, and nothing is subscribed then; this is why the cleanup
  // object below is created only after this check succeeds.
  if (!streams_.open(queue)) return {grpc::StatusCode::UNAVAILABLE, "service is stopping"};
  tunnelMgr_->Subscribe(queue);
  // The subscription ends with the stream, whichever way it ends.
  struct Subscription {
    DaemonHandler& h;
    // A reference is enough: queue is declared before subscription, so it is destroyed after the
    // destructor has used it.
    const std::shared_ptr<tunnel::EventQueue>& q;
    ~Subscription() {
      h.tunnelMgr_->Unsubscribe(q);
      h.streams_.close(q);
    }
  } subscription{*this, queue};

  for (;;) {
    if (ctx->IsCancelled()) return endedByClient(*ctx);
    // Waits at most 100 ms so a cancel is noticed within about that time; an empty result with the
    // queue closed means EndStreams ran.
    std::optional<tunnel::StatusEvent> event = queue->Pop(kStreamCheckInterval);
    if (!event) {
      if (queue->Closed()) return {grpc::StatusCode::UNAVAILABLE, "service is stopping"};
      continue;
    }
    if (!writer->Write(statusUpdateFrom(*event))) {
      // A failed send is reported as the client's doing only when the call is already cancelled.
      if (ctx->IsCancelled()) return endedByClient(*ctx);
      return {grpc::StatusCode::UNAVAILABLE, "failed to send status update"};
    }
  }
}

void DaemonHandler::EndStreams() { streams_.closeAll(); }

}  // namespace korvald::rpc
