#pragma once
// What both run modes share: the parts of the RPC server and the tunnel
// manager they drive, and console mode.
#include <memory>
#include <thread>

#include "logging/logger.h"
#include "platform/cancel.h"
#include "platform/result.h"
#include "shutdown_signals.h"

namespace korvald::startup {

/// The start-up context: cancelled when the service stops.
using Context = std::shared_ptr<platform::CancelScope>;

/// What start-up needs of the RPC server.
class RpcServer {
 public:
  virtual ~RpcServer() = default;
  /// Listens and serves until `Stop`; an error when it cannot listen or
  /// serving fails.
  virtual platform::Status Serve(const Context& ctx) = 0;
  /// Graceful stop: waits for the calls in progress.
  virtual void Stop() = 0;
};

/// What start-up needs of the tunnel manager.
class TunnelControl {
 public:
  virtual ~TunnelControl() = default;
  /// Whether the tunnel's state is disconnected (any other state, error
  /// included, is a live tunnel).
  virtual bool IsDisconnected() const = 0;
  /// Ends the tunnel and cleans up the system state.
  virtual platform::Status Disconnect(const Context& ctx) = 0;
};

/// Runs `Serve` on a thread of its own; a serve error is a fatal entry
/// "gRPC server exited with error". Joined on destruction.
class ServeTask {
 public:
  ServeTask(RpcServer& srv, const Context& ctx, const logging::Logger& log);
  ~ServeTask();
  ServeTask(const ServeTask&) = delete;
  ServeTask& operator=(const ServeTask&) = delete;

 private:
  std::thread thread_;
};

/// Console mode: serves until the first interrupt or terminate notification
/// from `notifications`, then disconnects a live tunnel and stops the server
/// gracefully.
platform::Status runInteractive(const Context& ctx, RpcServer& srv, TunnelControl& tunnelMgr,
                                const logging::Logger& log,
                                ShutdownNotifications& notifications = processSignals());

}  // namespace korvald::startup
