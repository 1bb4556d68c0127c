#pragma once
// The RPC server: korvald.Korvald and server reflection on a loopback
// address, with the logging interceptors and a graceful stop. The service
// accepts connections itself and hands only admitted callers' connections
// to the framework: the administrator's to a framework server of its own,
// every other account's through the relay to another. The two servers have
// queues, call bounds and memory quotas of their own, and the
// administrator's callbacks run on threads of its own: the framework's
// shared callback threads serve only the other accounts' server.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include <grpcpp/grpcpp.h>

#include "admission/acceptor.h"
#include "admission/caller_check.h"
#include "admission/rate_limited_log.h"
#include "admission/relay.h"
#include "call_bounds.h"
#include "config/config.h"
#include "daemon_handler.h"
#include "rpc_limits.h"
#include "logging/logger.h"
#include "own_threads_server.h"
#include "platform/result.h"
#include "reflection_v1.h"
#include "tunnel_manager.h"

namespace korvald::rpc {

/// How long a graceful stop waits for calls in progress (status streams are
/// ended at once) before cancelling what is left.
inline constexpr std::chrono::seconds kStopGrace{5};
/// The administrator's own callback threads, a fixed few: its callbacks are
/// short (long work runs on the handler's worker). Four rather than two
/// because the framework hands the bytes of a call to whichever of the
/// process's waiting threads is polling; with two, that was less often one
/// of the administrator's, and a call on a reused connection paid for one
/// more thread wake-up (about 6 % in korvald_getstatus_bench).
inline constexpr int kAdministratorThreads = 4;
/// How often Serve tries again to bind a port another program holds.
inline constexpr std::chrono::seconds kBindRetry{1};

/// One per process: made at start-up, served on a thread of its own until
/// stopped once.
class Server {
 public:
  /// Makes the server and its handler; `log` carries component "grpc".
  /// `limits` are the bounds every layer holds callers to.
  static std::unique_ptr<Server> New(std::shared_ptr<const config::Config> cfg,
                                     std::shared_ptr<TunnelManager> tunnelMgr, logging::Logger log,
                                     Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Listens on the configured address and serves until Stop. An error,
  /// "failed to listen on ADDRESS: CAUSE", when it cannot listen or accept;
  /// a port in use is tried again every kBindRetry (one warning names it and
  /// its holder) until it is free or Stop is called. Nothing after a stop
  /// (also when stopped before it began).
  platform::Status Serve();
  /// Ends the open status streams, refuses new calls, waits for those in
  /// progress (at most kStopGrace; an idle connection is not waited for)
  /// and closes the listener. Once only; later calls do nothing.
  void Stop();

  // For tests, defined here so that the program, which never asks, does
  // not carry them.

  /// Admitted connections now open (0 before serving).
  size_t admittedConnectionsForTesting() const {
    std::lock_guard lock(mu_);
    return acceptor_ ? acceptor_->admittedConnectionsForTesting() : 0;
  }

  /// The port listened on, once serving; waits up to `timeout` for that and
  /// answers 0 when serving has not begun (or failed).
  uint16_t waitForPortForTesting(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, timeout, [&] { return serving_ || failed_ || stopped_; });
    return serving_ ? port_ : 0;
  }

 private:
  Server(std::shared_ptr<const config::Config> cfg, std::shared_ptr<TunnelManager> tunnelMgr, logging::Logger log,
         Limits limits);
  /// Builds and starts the framework's servers; called under mu_.
  /// `portTaken` tells that the address was in use.
  platform::Status listen(bool& portTaken);
  /// The framework server of the other accounts, on the framework's shared
  /// callback threads; none when the framework did not start.
  std::unique_ptr<grpc::Server> startOthersFramework();
  /// Every framework server's interceptors, made anew for each.
  ServerInterceptors interceptors() const;
  /// Every framework server's services.
  std::vector<grpc::Service*> services() const;
  /// Shuts down and drops the framework servers started so far.
  void stopFrameworks();

  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<TunnelManager> tunnelMgr_;
  logging::Logger log_;
  const Limits limits_;
  std::shared_ptr<admission::RateLimitedLog> admissionLog_;
  const std::shared_ptr<admission::AccountStreams> accountStreams_ = std::make_shared<admission::AccountStreams>();
  std::shared_ptr<const admission::CallerCheck> gate_;
  std::shared_ptr<CallBounds> calls_;
  std::unique_ptr<DaemonHandler> handler_;
  std::unique_ptr<ReflectionV1> reflection_;
  std::unique_ptr<ReflectionV1alpha> reflectionV1alpha_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  // The administrator's connections are served by administrator_, every
  // other admitted account's by othersSrv_.
  std::unique_ptr<OwnThreadsServer> administrator_;
  std::unique_ptr<grpc::Server> othersSrv_;
  std::unique_ptr<admission::Relay> relay_;
  std::unique_ptr<admission::Acceptor> acceptor_;
  uint16_t port_ = 0;
  bool serving_ = false;
  bool failed_ = false;
  bool stopped_ = false;
};

}  // namespace korvald::rpc
