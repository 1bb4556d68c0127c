#pragma once
// The tunnel manager's inner state: the state machine the roads run under
// and the clean-up.
#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "network/backup.h"
#include "tunnel/manager.h"
#include "tunnel/road.h"
#include "tunnel/task_group.h"

namespace korvald::tunnel {

struct Manager::Impl final : RoadHost {
  Impl(logging::Logger log, std::shared_ptr<dns::Manager> dnsManager, std::string singboxBinary,
       std::shared_ptr<platform::reach::Guard> engineReach, Timings timings, EnginePolicy policy);
  ~Impl();

  RoadContext context;
  const logging::Logger& log = context.log;
  // Guards serverConfig, stats, road, tasksCancel and listeners; held only
  // for short field reads and writes.
  mutable std::shared_mutex mu;
  std::atomic<tunnel::State> state{State::Disconnected};
  std::optional<ServerConfig> serverConfig;
  Stats stats;
  // The road of the current (or last) connection: its engine, and what it
  // added to the machine, until the next connection or a Disconnect.
  std::shared_ptr<Road> road;
  std::vector<std::shared_ptr<EventQueue>> listeners;
  // The scope of the current connection's tasks.
  std::shared_ptr<platform::CancelScope> tasksCancel;
  // Serialises Connect, Disconnect and the clean-ups that tasks run, so a
  // task's clean-up never overlaps a later connection being set up.
  std::timed_mutex opMu;
  // Orders every state store with its event, so subscribers see the
  // transitions in the order they were made.
  std::mutex transitionMu;
  // Bumped by each Connect: a task of an earlier connection carries an older
  // value and changes nothing.
  std::atomic<uint64_t> connectionId{0};
  TaskGroup tasks;
  // A connection has changed the machine's settings and no clean-up has put
  // them back since.
  std::atomic<bool> settingsChanged{false};
  // The last clean-up was a Disconnect's that completed with the engine
  // ended, and no connection has begun since: a Connect then has nothing of
  // an earlier one to undo.
  std::atomic<bool> cleanSinceLastEnd{false};
  // Connect and Disconnect calls under way, waiting for the lock included.
  std::atomic<int> operations{0};

  Stats GetStats() const;
  std::shared_ptr<Road> currentRoad() const;

  // What the roads ask of the state machine.
  tunnel::State currentState() const override { return state.load(); }
  bool current(uint64_t id) const override { return connectionId.load() == id; }
  void setState(tunnel::State to, const std::string& message) override;
  bool setStateFor(uint64_t id, std::initializer_list<tunnel::State> from, tunnel::State to,
                   const std::string& message, const std::function<void(Stats&)>& update = nullptr) override;
  bool sampleFor(uint64_t id, const std::function<void(Stats&)>& update) override;
  void zeroSpeeds(uint64_t id) override;
  void noteAssignedAddress(uint64_t id, const std::string& address) override;
  platform::Error fail(const std::string& prefix, const platform::Error& cause) override;
  std::unique_lock<std::timed_mutex> lockForTask(uint64_t id, const platform::CancelScope& tasksScope) override;
  void spawn(std::function<void()> task) override { tasks.spawn(std::move(task)); }
  /// The full clean-up: the host route, leftover engines, the settings of
  /// the backup (which then goes), the tunnel's routes and the DNS cache.
  /// True when it completed: the backup was put back and none is left.
  bool cleanupSystemState() override;
  void endAfterEngineExit(tunnel::State to, const std::string& message) override;

  /// Stores the state and sends its event; transitionMu is held.
  void publish(tunnel::State to, const std::string& message);
  /// The operation lock for a caller; not owned when the caller's scope was
  /// cancelled (the caller gave up) before the lock was had.
  std::unique_lock<std::timed_mutex> lockForCaller(const platform::CancelScope& ctx);

  /// The road that carries `cfg`.
  std::shared_ptr<Road> makeRoad(const ServerConfig& cfg);
  platform::Status connectLocked(std::shared_ptr<platform::CancelScope> ctx, ServerConfig cfg);
  /// Makes `next` the current road and starts it for `connection` (whose
  /// tasks get a scope of their own); once it has started, its watcher and
  /// its statistics run as the connection's tasks.
  platform::Status startRoad(std::shared_ptr<Road> next, const std::shared_ptr<platform::CancelScope>& ctx,
                             const ServerConfig& cfg, Connection connection);
  /// A Connect failed after the backup: exactly what it did is undone (its
  /// host route, the backup it wrote or the record it gave a kept one), or
  /// the whole clean-up when an engine ran.
  void undoFailedConnect(const network::BackupTaken& taken, const network::ConnectionRecord& record, bool hostRoute,
                         bool olderRoutingRecord);
  void disconnectLocked(std::shared_ptr<platform::CancelScope> ctx);
  /// Stops the road's engine (see Road::stop), ends the tasks' scope and
  /// waits for every task.
  void stopConnection();

  /// Before a connection: the full clean-up, unless nothing has changed
  /// since the last clean end.
  void cleanupBeforeConnect();
  void cleanupLeftoverProcesses();
  /// Whether a connection left anything on the machine that no clean-up has
  /// removed since.
  bool settingsLeft() const;
};

}  // namespace korvald::tunnel
