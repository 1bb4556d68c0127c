#pragma once
// The tunnel manager: owns the machine's single tunnel, its state, its
// statistics and its subscribers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dns/manager.h"
#include "logging/logger.h"
#include "platform/cancel.h"
#include "platform/engine_reach.h"
#include "platform/process.h"
#include "platform/result.h"
#include "tunnel/event_queue.h"
#include "tunnel/server_config.h"
#include "tunnel/engine_policy.h"
#include "tunnel/state.h"
#include "tunnel/timings.h"

namespace korvald::tunnel {

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  /// State disconnected, no parameters, zero statistics, no subscribers.
  /// Every engine runs under a block of `engineReach` (see
  /// platform/engine_reach.h); a Connect whose block cannot be set up fails.
  static std::shared_ptr<Manager> NewManager(logging::Logger log, std::shared_ptr<dns::Manager> dnsManager,
                                             std::string singboxBinary,
                                             std::shared_ptr<platform::reach::Guard> engineReach, Timings timings = {},
                                             EnginePolicy policy = {});
  ~Manager();

  /// The current state (an atomic read).
  tunnel::State State() const;
  /// A copy of the statistics.
  Stats GetStats() const;
  /// A copy of the parameters of the current or last connection.
  std::optional<ServerConfig> GetServerConfig() const;
  /// The process ids of the engine now running, if any (the RPC server
  /// refuses connections that come from them).
  std::vector<pid_t> EngineProcesses() const;

  /// Adds a subscriber queue; every later event is offered to it.
  void Subscribe(std::shared_ptr<EventQueue> queue);
  /// Removes a subscriber queue (a status stream that ended).
  void Unsubscribe(const std::shared_ptr<EventQueue>& queue);

  /// Starts a tunnel with `cfg`. Returns once the engine is up: sing-box's
  /// controller answers (an engine that ends before fails the call with its
  /// own last error line); OpenVPN has started, still connecting. A Connect
  /// that fails leaves the machine as it was before it. Connect and Disconnect run one at a time;
  /// the tasks of a connection never change anything once a later Connect
  /// has begun. An OpenVPN profile with a directive the engine must not be
  /// given is refused before anything changes, and so is a connection whose
  /// backup of the settings cannot be taken. When `ctx` is cancelled (the
  /// caller gave up) before it is this call's turn, nothing is done.
  platform::Status Connect(std::shared_ptr<platform::CancelScope> ctx, ServerConfig cfg);
  /// Takes the tunnel down and cleans up; waits for a Connect under way and
  /// then ends what it started. With no tunnel, only removes what an earlier
  /// one left on the machine. Nothing is done when `ctx` is cancelled before
  /// it is this call's turn. Never fails.
  void Disconnect(std::shared_ptr<platform::CancelScope> ctx);
  /// No tunnel, and no Connect or Disconnect under way.
  bool Idle() const;
  /// At start, when the last run ended while a connection was in progress:
  /// the whole clean-up, with the settings from before that connection.
  void RecoverFromUncleanEnd();
  /// At an orderly stop, once the RPC server has stopped: a tunnel still up
  /// is disconnected, and settings a connection left are cleaned up.
  void FinishShutdown();

  struct Impl;

 private:
  explicit Manager(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvald::tunnel
