#pragma once
// The tunnel manager's inner state and operations, shared by the sing-box
// road, the OpenVPN road and the clean-up.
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
#include "network/routes.h"
#include "tunnel/engine_output_guard.h"
#include "tunnel/manager.h"
#include "tunnel/engine_start.h"
#include "tunnel/ipv6_hold.h"
#include "tunnel/task_group.h"

namespace korvald::tunnel {

struct OpenVPNFiles;

/// Whether a request takes the generated WireGuard road (the endpoint alone
/// on its system interface, routed by the service).
bool usesWireguardRoad(const ServerConfig& cfg);

/// The routes the WireGuard road gives interface `interface`, whose IPv4
/// address is `tunnelAddress`, in the order they are added: the private
/// ranges 10.0.0.0/8 and 192.168.0.0/16 via `gateway` (none without one),
/// IPv6 ::/1 and 8000::/1 into the interface, then IPv4 0.0.0.0/1 and
/// 128.0.0.0/1 into it (on-link).
std::vector<network::TunnelRoute> wireguardRoutes(const std::string& tunnelAddress, uint32_t interface,
                                                  const std::string& gateway);

/// Failed tunnel checks in a row that make a connection reconnecting.
inline constexpr int kTunnelCheckFailures = 3;

struct Manager::Impl {
  Impl(logging::Logger log, std::shared_ptr<dns::Manager> dnsManager, std::string singboxBinary, Timings timings,
       EnginePolicy policy);
  ~Impl();

  logging::Logger log;
  std::shared_ptr<dns::Manager> dnsManager;
  std::string singboxBinary;
  // Guards serverConfig, stats, singboxProcess, cancelFunc, tasksCancel and
  // listeners; held only for short field reads and writes.
  mutable std::shared_mutex mu;
  std::atomic<tunnel::State> state{State::Disconnected};
  std::optional<ServerConfig> serverConfig;
  Stats stats;
  std::shared_ptr<platform::ChildProcess> singboxProcess;
  /// The road's own way to ask its running engine to stop, where it has one
  /// (OpenVPN's management interface); false when it could not ask, and
  /// the process itself is then asked.
  std::function<bool()> askEngineToStop;
  std::shared_ptr<platform::CancelScope> cancelFunc;
  std::vector<std::shared_ptr<EventQueue>> listeners;

  Timings timings;
  EnginePolicy policy;
  std::shared_ptr<platform::reach::Guard> engineReach;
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
  // The routes the WireGuard road added to this connection's interface,
  // removed by the next clean-up (after a crash of the service, the
  // routing record's removal of what was added takes them).
  std::vector<network::TunnelRoute> tunnelRoutes;
  // IPv6 held beside the tunnel from before the engine starts to the
  // clean-up.
  IPv6Hold ipv6Hold;
  // The missing TAP-Windows installer was logged (once is enough).
  std::atomic<bool> tapInstallerMissingSaid{false};

  Stats GetStats() const;
  bool current(uint64_t id) const { return connectionId.load() == id; }

  /// Stores the state and offers the event to every subscriber. Used by
  /// Connect, Disconnect and tasks holding the operation lock.
  void setState(tunnel::State to, const std::string& message);
  /// The same for a task of connection `id`: only while that connection is
  /// the current one and the state is one of `from`; `update` then changes
  /// the statistics before the event is made. False when nothing changed.
  bool setStateFor(uint64_t id, std::initializer_list<tunnel::State> from, tunnel::State to,
                   const std::string& message, const std::function<void(Stats&)>& update = nullptr);
  /// A traffic or delay sample of connection `id`: applied by `update` while
  /// that connection is the current one and up (connected or reconnecting),
  /// with an "updating stats" event in the state it is in. False otherwise.
  bool sampleFor(uint64_t id, const std::function<void(Stats&)>& update);
  /// Stores the state and sends its event; transitionMu is held.
  void publish(tunnel::State to, const std::string& message);
  /// Both speeds to 0, unless a later connection has begun.
  void zeroSpeeds(uint64_t id);
  /// The operation lock for a task of connection `id`; not owned when that
  /// connection was ended or replaced while waiting.
  std::unique_lock<std::timed_mutex> lockForTask(uint64_t id, const platform::CancelScope& tasksScope);
  /// The operation lock for a caller; not owned when the caller's scope was
  /// cancelled (the caller gave up) before the lock was had.
  std::unique_lock<std::timed_mutex> lockForCaller(const platform::CancelScope& ctx);

  platform::Status connectLocked(std::shared_ptr<platform::CancelScope> ctx, ServerConfig cfg);
  /// A Connect failed after the backup: exactly what it did is undone (its
  /// host route, the backup it wrote or the record it gave a kept one), or
  /// the whole clean-up when an engine ran.
  void undoFailedConnect(const network::BackupTaken& taken, const network::ConnectionRecord& record, bool hostRoute,
                         bool olderRoutingRecord);
  void disconnectLocked(std::shared_ptr<platform::CancelScope> ctx);
  /// Asks the engine to stop and gives it engineStopGrace to end; then ends
  /// the engine's scope, kills what is left of it, ends the tasks' scope and
  /// waits for every task.
  void stopConnection();
  /// Asks a running `child` to stop (through `ask` where given) and waits
  /// up to engineStopGrace for its end; false when it is still running.
  bool askToStop(const std::shared_ptr<platform::ChildProcess>& child, const std::function<bool()>& ask);
  /// A connection step failed: state error with the cause's text, and the
  /// error Connect returns.
  platform::Error fail(const std::string& prefix, const platform::Error& cause);

  /// The full clean-up: the host route, leftover engines, the settings of
  /// the backup (which then goes), the tunnel's routes and the DNS cache.
  /// True when it completed: the backup was put back and none is left.
  bool cleanupSystemState();
  /// Before a connection: the full clean-up, unless nothing has changed
  /// since the last clean end.
  void cleanupBeforeConnect();
  /// Whether `child` (none counts as ended) has ended within `limit`.
  static bool endsWithin(const std::shared_ptr<platform::ChildProcess>& child, std::chrono::milliseconds limit);
  /// The same, with a warning when it has not.
  bool engineEnded(const std::shared_ptr<platform::ChildProcess>& child, std::chrono::milliseconds limit);
  void cleanupLeftoverProcesses();
  /// Whether a connection left anything on the machine that no clean-up has
  /// removed since.
  bool settingsLeft() const;
  /// An engine ended by itself: the state first, so the end is reported at
  /// once, then the clean-up.
  void endAfterEngineExit(tunnel::State to = State::Disconnected,
                          const std::string& message = "process exited unexpectedly");

  // sing-box road.
  /// `gateway` is the host route's ("" when the service added none).
  platform::Status connectSingbox(const std::shared_ptr<platform::CancelScope>& ctx, const ServerConfig& cfg,
                                  uint64_t id, const std::string& gateway);
  /// The generated WireGuard road, once the engine is up: waits for the
  /// endpoint's interface and gives it the routes of wireguardRoutes(), each
  /// kept in tunnelRoutes as it is added, then the request's DNS servers
  /// (the adapter named in the connection record first). A route that cannot be added fails it, except a
  /// private range the machine routes already and IPv6 on a machine without
  /// IPv6 beyond its links.
  platform::Status setUpWireguardInterface(const std::shared_ptr<platform::CancelScope>& ctx,
                                           const std::shared_ptr<platform::ChildProcess>& child,
                                           const ServerConfig& cfg, const std::string& gateway);
  /// Removes tunnelRoutes, the last added first.
  void removeTunnelRoutes();
  /// Every interfacePollInterval, the traffic of interface `name` from its
  /// counters, counted while connection `id` is up; never backwards.
  void pollInterfaceStats(std::shared_ptr<platform::CancelScope> scope, std::string name, uint64_t id);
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

  // OpenVPN road.
  struct OpenVPNSession;
  platform::Status connectOpenVPN(const ServerConfig& cfg, uint64_t id);
  /// The files of a start: the credentials, the checked profile in our own
  /// writing (whose lines `written` notes) and the management password,
  /// which is returned.
  platform::Result<std::string> writeOpenVPNFiles(const ServerConfig& cfg, const OpenVPNFiles& files, bool credentials,
                                                  OwnEngineFile& written);
  /// A start failed: its secrets go, then as fail().
  platform::Error failOpenVPNStart(const OpenVPNFiles& files, const std::string& prefix, const platform::Error& cause);
  void waitForHandshake(std::shared_ptr<const OpenVPNSession> session, std::shared_ptr<platform::ChildProcess> child);
  bool waitForOpenVPNConnection(const OpenVPNSession& session, std::string& assignedIP);
  void watchOpenVPN(std::shared_ptr<const OpenVPNSession> session, std::shared_ptr<platform::ChildProcess> child);
  void pollOpenVPNStats(std::shared_ptr<const OpenVPNSession> session);
};

}  // namespace korvald::tunnel
