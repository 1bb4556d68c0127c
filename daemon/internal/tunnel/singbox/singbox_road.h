#pragma once
// The sing-box road: the engine runs the configuration the service wrote,
// answers on its controller once it is up and reports its traffic there.
#include <cstdint>
#include <memory>
#include <string>

#include "tunnel/engine_start.h"
#include "tunnel/road.h"

namespace korvald::tunnel::singbox {

/// Failed tunnel checks in a row that make a connection reconnecting.
inline constexpr int kTunnelCheckFailures = 3;

class SingboxRoad : public Road {
 public:
  using Road::Road;

  std::string engine() const override { return "sing-box"; }
  /// Returns once the engine's controller answers and the road's form has
  /// routed into the tunnel: connected. An engine that ends before fails it
  /// with its own last error line.
  platform::Status start(const std::shared_ptr<platform::CancelScope>& ctx, const ServerConfig& cfg,
                         const Connection& connection) override;
  void watch() override;
  /// The controller's traffic stream.
  void pollStatistics() override;

 protected:
  /// Once the engine's controller answers: what the road's form routes into
  /// the tunnel itself (nothing here: the engine's own inbound routes).
  virtual platform::Status routeIntoTunnel(const std::shared_ptr<platform::CancelScope>& ctx,
                                           const std::shared_ptr<platform::ChildProcess>& child,
                                           const ServerConfig& cfg, const std::string& gateway);

  Connection connection_;

 private:
  /// Until the engine's controller answers: an error with the engine's own
  /// last error line when it ends first, or when the caller gives up or the
  /// wait's limit passes.
  platform::Status waitForSingbox(const std::shared_ptr<platform::CancelScope>& ctx,
                                  const std::shared_ptr<platform::ChildProcess>& child, int port,
                                  const std::string& secret, const EngineLines& lines);
  void watchSingbox(std::shared_ptr<platform::ChildProcess> child, std::shared_ptr<platform::CancelScope> tasksScope,
                    uint64_t id);
  void pollSingboxStats(std::shared_ptr<platform::CancelScope> scope, int port, const std::string& secret, uint64_t id);
  /// Every tunnelCheckInterval, the delay of the outbound `tag` through the
  /// engine's controller: the latency of the statistics; reconnecting after
  /// kTunnelCheckFailures failures in a row, connected after the next success.
  void checkSingboxTunnel(std::shared_ptr<platform::CancelScope> scope, int port, const std::string& secret,
                          const std::string& tag, uint64_t id);

  // The engine's controller.
  int port_ = 0;
  std::string secret_;
};

}  // namespace korvald::tunnel::singbox
