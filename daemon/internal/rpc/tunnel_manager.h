#pragma once
// What the RPC handlers need of the tunnel manager, so the handlers can be
// driven by the real manager or by a recording one in tests.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/cancel.h"
#include "platform/result.h"
#include "tunnel/event_queue.h"
#include "tunnel/server_config.h"
#include "tunnel/state.h"

namespace korvald::tunnel {
class Manager;
}

namespace korvald::rpc {

/// The tunnel manager's operations used by the handlers.
class TunnelManager {
 public:
  virtual ~TunnelManager() = default;
  /// Starts a tunnel; returns once the engine has started.
  virtual platform::Status Connect(std::shared_ptr<platform::CancelScope> ctx, tunnel::ServerConfig cfg) = 0;
  /// Takes the tunnel down; never fails.
  virtual void Disconnect(std::shared_ptr<platform::CancelScope> ctx) = 0;
  /// The current state (an atomic read).
  virtual tunnel::State State() const = 0;
  /// A copy of the statistics of the current or last connection.
  virtual tunnel::Stats GetStats() const = 0;
  /// A copy of the parameters of the current or last connection.
  virtual std::optional<tunnel::ServerConfig> GetServerConfig() const = 0;
  /// The process ids of the running engine (none when no engine runs).
  virtual std::vector<pid_t> EngineProcesses() const = 0;
  /// Offers every later event to `queue`.
  virtual void Subscribe(std::shared_ptr<tunnel::EventQueue> queue) = 0;
  /// Stops offering events to `queue`.
  virtual void Unsubscribe(const std::shared_ptr<tunnel::EventQueue>& queue) = 0;
};

/// The handlers' view of the service's tunnel manager.
std::shared_ptr<TunnelManager> managerPort(std::shared_ptr<tunnel::Manager> manager);

}  // namespace korvald::rpc
