/*
 * Runs the machine's single tunnel: the public Manager calls forward to Impl, which keeps the
 * state atomic, the statistics, the server config, the current road and the subscriber queues
 * under the shared mutex `mu`, orders every state change under `transitionMu`, and lets only one
 * Connect or Disconnect at a time hold `opMu`. A Connect backs up the network settings, records
 * the connection and routes, adds a host route to the server through the old gateway, then starts
 * a road (OpenVPN, WireGuard or sing-box) with a watch task and a statistics task; a failed start
 * undoes those steps. Each connection gets an id from `connectionId`, and tasks pass it back so
 * their state changes are dropped once a later Connect or the destructor bumps the counter. A
 * Disconnect stops the road, cancels and joins the tasks, waits for the engine to end and then
 * runs the full clean-up.
 */
#include "tunnel/manager.h"

#include <utility>

#include "network/address.h"
#include "network/backup.h"
#include "network/routes.h"
#include "network/routing_record.h"
#include "network/side_by_side.h"
#include "tunnel/engine_end.h"
#include "tunnel/manager_impl.h"
#include "tunnel/openvpn/openvpn_profile.h"
#include "tunnel/openvpn/openvpn_road.h"
#include "tunnel/singbox/singbox_road.h"
#include "tunnel/singbox/wireguard_road.h"

namespace korvald::tunnel {

using namespace std::chrono_literals;

Manager::Impl::Impl(logging::Logger log, std::shared_ptr<dns::Manager> dnsManager, std::string singboxBinary,
                    std::shared_ptr<platform::reach::Guard> engineReach, Timings timings, EnginePolicy policy)
    : context{std::move(log),    std::move(dnsManager), std::move(singboxBinary),
              std::move(timings), std::move(policy),    std::move(engineReach)} {}

// Bumping the id first makes every running task's `current(id)` check fail, so none of them
// publishes while the connection is stopped and its tasks are joined.
Manager::Impl::~Impl() {
  ++connectionId;
  stopConnection();
}

Stats Manager::Impl::GetStats() const {
  std::shared_lock lock(mu);
  return stats;
}

std::shared_ptr<Road> Manager::Impl::currentRoad() const {
  std::shared_lock lock(mu);
  return road;
}

// Publishes unconditionally; holding transitionMu keeps it from landing between another thread's
// check and publish in setStateFor.
void Manager::Impl::setState(tunnel::State to, const std::string& message) {
  std::lock_guard order(transitionMu);
  publish(to, message);
}

// Publishes `to` only when `id` is still current and the present state is one of `from`, checked
// and published under transitionMu so no other transition slips between. For example, a task of
// connection 3 after a Connect moved the id to 4 gets false and leaves stats alone. The stats
// update runs under `mu` before publishing so the event carries the new values.
bool Manager::Impl::setStateFor(uint64_t id, std::initializer_list<tunnel::State> from, tunnel::State to,
                                const std::string& message, const std::function<void(Stats&)>& update) {
  std::lock_guard order(transitionMu);
  tunnel::State now = state.load();
  bool allowed = false;
  for (tunnel::State s : from) allowed |= s == now;
  if (!current(id) || !allowed) return false;
  if (update) {
    std::unique_lock lock(mu);
    update(stats);
  }
  publish(to, message);
  return true;
}

// Only a Connected or Reconnecting connection takes samples; the state is republished unchanged
// with the message "updating stats", which publish keeps out of the log.
bool Manager::Impl::sampleFor(uint64_t id, const std::function<void(Stats&)>& update) {
  std::lock_guard order(transitionMu);
  tunnel::State now = state.load();
  if (!current(id) || (now != State::Connected && now != State::Reconnecting)) return false;
  {
    std::unique_lock lock(mu);
    update(stats);
  }
  publish(now, "updating stats");
  return true;
}

// GetStats takes `mu` shared, so publish must not be called while `mu` is held. The listeners are
// copied under the lock and pushed to after it is released.
void Manager::Impl::publish(tunnel::State to, const std::string& message) {
  tunnel::State from = state.exchange(to);
  StatusEvent event{to, message, GetStats(), std::chrono::system_clock::now()};
  std::vector<std::shared_ptr<EventQueue>> queues;
  {
    std::shared_lock lock(mu);
    queues = listeners;
  }
  for (const auto& queue : queues) queue->TryPush(event);
  // Only a statistics refresh within the same state goes unlogged; every other call logs the
  // change.
  if (!(from == to && message == "updating stats")) {
    log.info("state changed", {{"state", String(to)}, {"message", message}});
  }
}

// Ignored for a stale connection or when no config has been set yet.
void Manager::Impl::noteAssignedAddress(uint64_t id, const std::string& address) {
  std::unique_lock lock(mu);
  if (current(id) && serverConfig) serverConfig->AssignedIP = address;
}

void Manager::Impl::zeroSpeeds(uint64_t id) {
  std::unique_lock lock(mu);
  if (!current(id)) return;
  stats.UploadSpeed = 0;
  stats.DownloadSpeed = 0;
}

// Waits in 20 ms slices instead of blocking, so a task notices its connection ending while an
// operation holds the lock. The checks are repeated after the lock is taken because the connection
// may have ended during the wait; the caller must test owns_lock().
std::unique_lock<std::timed_mutex> Manager::Impl::lockForTask(uint64_t id, const platform::CancelScope& tasksScope) {
  std::unique_lock lock(opMu, std::defer_lock);
  // An operation holding the lock may be waiting for this very task to end;
  // it first ends the task's connection, and the task then gives up.
  while (current(id) && !tasksScope.cancelled()) {
    if (!lock.try_lock_for(20ms)) continue;
    if (current(id) && !tasksScope.cancelled()) return lock;
    lock.unlock();
  }
  return lock;
}

// Returns an unowned lock when the caller cancels, even if the lock came free at the last moment.
std::unique_lock<std::timed_mutex> Manager::Impl::lockForCaller(const platform::CancelScope& ctx) {
  std::unique_lock lock(opMu, std::defer_lock);
  while (!lock.try_lock_for(20ms)) {
    if (ctx.cancelled()) return lock;
  }
  // A caller that gave up while it waited gets nothing done.
  if (ctx.cancelled()) lock.unlock();
  return lock;
}

// Publishes Error with the cause's message, then returns the cause wrapped with `prefix`.
platform::Error Manager::Impl::fail(const std::string& prefix, const platform::Error& cause) {
  setState(State::Error, cause.message());
  return platform::Error::wrap(prefix, cause);
}

// Copies the road and the task scope under the shared lock and calls stop() outside it. Both
// members are left set; disconnectLocked resets them.
void Manager::Impl::stopConnection() {
  std::shared_ptr<Road> current;
  std::shared_ptr<platform::CancelScope> taskScope;
  {
    std::shared_lock lock(mu);
    current = road;
    taskScope = tasksCancel;
  }
  if (current) current->stop();
  // The tasks end with the engine; waiting for them here means none of them
  // is still running when the caller goes on.
  if (taskScope) taskScope->cancel();
  tasks.joinAll();
}

// Any protocol other than openvpn that the WireGuard check rejects goes to the sing-box road.
std::shared_ptr<Road> Manager::Impl::makeRoad(const ServerConfig& cfg) {
  if (cfg.Protocol == "openvpn") return std::make_shared<openvpn::OpenVPNRoad>(*this, context);
  if (singbox::usesWireguardRoad(cfg)) return std::make_shared<singbox::WireguardRoad>(*this, context);
  return std::make_shared<singbox::SingboxRoad>(*this, context);
}

// Must be called with opMu held. The id is bumped before anything else so tasks of the previous
// connection stop publishing at once.
platform::Status Manager::Impl::connectLocked(std::shared_ptr<platform::CancelScope> ctx, ServerConfig cfg) {
  ++connectionId;
  tunnel::State now = state.load();
  if (now == State::Connecting || now == State::Connected) {
    log.info("auto-disconnecting before new connection", {{"current_state", String(now)}});
    disconnectLocked(ctx);
  }
  // Whatever an earlier connection left (an engine that ended by itself,
  // its tasks, settings a failed restore kept) is undone before anything
  // new starts.
  stopConnection();
  cleanupBeforeConnect();
  // Read after the clean-up so the connection's tasks carry the id set at the top of this call.
  const uint64_t id = connectionId.load();
  std::shared_ptr<Road> next = makeRoad(cfg);

  setState(State::Connecting, "initiating connection");
  log.info("connecting to VPN server", {{"server", cfg.ServerAddress},
                                        {"port", cfg.ServerPort},
                                        {"protocol", cfg.Protocol},
                                        {"engine", next->engine()}});
  {
    std::unique_lock lock(mu);
    serverConfig = cfg;
    stats = Stats{};
    stats.ConnectedAt = std::chrono::system_clock::now();
  }
  // The settings as they are right now are what this connection's end, or
  // the next start after a crash, puts back; without them nothing changes.
  network::ConnectionRecord record{network::is_ipv4_literal(cfg.ServerAddress) ? cfg.ServerAddress : ""};
  // The gateway and the routes are only read while the backup is taken; the
  // host route is added once the backup holds the settings as they were and
  // its record names the route.
  auto [backed, reads] = network::side_by_side(
      [&] { return network::BackupNetworkConfig(log, record); },
      [&] {
        // No gateway is queried when there is no server address, so no host route is added then.
        return std::pair(cfg.ServerAddress.empty() ? std::nullopt : std::optional(network::GetDefaultGateway()),
                         network::ListHalfDefaultRoutes());
      });
  // Fails before `settingsChanged` is set, so nothing is marked as changed; the state becomes
  // Error.
  if (!backed.ok()) return fail("failed to back up original network configurations", backed.error());
  settingsChanged = true;
  // Kept so an undo can tell DiscardRoutingRecord whether a record existed before this connection.
  const bool olderRoutingRecord = network::RoutingRecordExists();
  if (auto recorded = network::RecordRouting(log); !recorded.ok()) {
    log.warn("failed to record the routes and rules, a crash may leave the engine's behind",
             {logging::err(recorded.error())});
  }
  auto& [gateway, routes] = reads;
  // When the listing fails, `routes_before` stays empty.
  if (routes.ok()) {
    record.routes_before = routes.value();
  } else {
    log.warn("failed to list the routes, no route will count as the tunnel's", {logging::err(routes.error())});
  }

  bool hostRoute = false;
  if (gateway && !gateway->ok()) {
    log.warn("failed to query default gateway, skipping host route addition", {logging::err(gateway->error())});
  }
  if (gateway && gateway->ok()) record.gateway = gateway->value();
  // The record is written before the route is added, so a crash right after the add still finds
  // the route named.
  if (auto recorded = network::RecordConnection(record); !recorded.ok()) {
    log.warn("failed to record the connection, skipping host route addition", {logging::err(recorded.error())});
  } else if (!record.gateway.empty()) {
    log.info("adding host route for VPN server", {{"server", cfg.ServerAddress}, {"gateway", record.gateway}});
    // On failure the gateway is cleared and the record rewritten, so neither the clean-up nor the
    // road removes a route this service did not add.
    if (auto added = network::AddHostRoute(cfg.ServerAddress, record.gateway); !added.ok()) {
      log.warn("failed to add host route for VPN server, connection might fail", {logging::err(added.error())});
      // The route there is not this service's: it is never removed.
      record.gateway.clear();
      (void)network::RecordConnection(record);
    } else {
      hostRoute = true;
    }
  }

  // The task scope is left null here; startRoad fills it in.
  platform::Status started = startRoad(next, ctx, cfg, Connection{id, nullptr, record.gateway});
  if (!started.ok()) undoFailedConnect(backed.value(), record, hostRoute, olderRoutingRecord);
  return started;
}

// The road and its scope are stored before start() so that a failed start still leaves the road
// for undoFailedConnect's process() check and for stopConnection. The two tasks are spawned only
// after a successful start, each holding its own reference to the road.
platform::Status Manager::Impl::startRoad(std::shared_ptr<Road> next, const std::shared_ptr<platform::CancelScope>& ctx,
                                          const ServerConfig& cfg, Connection connection) {
  connection.tasksScope = platform::CancelScope::make();
  {
    std::unique_lock lock(mu);
    road = next;
    tasksCancel = connection.tasksScope;
  }
  platform::Status started = next->start(ctx, cfg, connection);
  if (!started.ok()) return started;
  tasks.spawn([next] { next->watch(); });
  tasks.spawn([next] { next->pollStatistics(); });
  return {};
}

// When no engine ran, only this Connect's own steps are reversed, in the opposite order: host
// route, IPv6 hold, backup, routing record.
void Manager::Impl::undoFailedConnect(const network::BackupTaken& taken, const network::ConnectionRecord& record,
                                      bool hostRoute, bool olderRoutingRecord) {
  auto last = currentRoad();
  const bool engineRan = last && last->process() != nullptr;
  stopConnection();
  // An engine that ran may have changed anything a tunnel changes.
  if (engineRan) {
    cleanupSystemState();
    return;
  }
  if (hostRoute) {
    log.info("removing host route for VPN server", {{"server", record.server}, {"gateway", record.gateway}});
    (void)network::RemoveHostRoute(record.server, record.gateway);
  }
  context.ipv6Hold.release(log);
  network::UndoBackup(log, taken);
  network::DiscardRoutingRecord(olderRoutingRecord);
  settingsChanged = false;
}

// The engine is taken before stopConnection so its end can still be awaited afterwards.
// `cleanSinceLastEnd` is true only when the engine ended within `disconnectSettle` and the
// clean-up completed. The road is reset only after the clean-up.
void Manager::Impl::disconnectLocked(std::shared_ptr<platform::CancelScope>) {
  if (state.load() == State::Disconnected) {
    // The tunnel is gone, but what it left on the machine is not.
    if (settingsLeft()) cleanupSystemState();
    return;
  }
  setState(State::Disconnecting, "disconnecting");
  auto current = currentRoad();
  std::shared_ptr<platform::ChildProcess> engine = current ? current->process() : nullptr;
  stopConnection();
  // The engine's watcher has usually reaped it by now; what the clean-up
  // removes must not be in the engine's use any more.
  const bool ended = engineEnded(log, engine, context.timings.disconnectSettle);
  const bool complete = cleanupSystemState();
  cleanSinceLastEnd = ended && complete;
  {
    std::unique_lock lock(mu);
    road.reset();
    tasksCancel.reset();
  }
  setState(State::Disconnected, "disconnected");
  log.info("VPN tunnel disconnected");
}

// The constructor is private, so the shared_ptr is built from `new` rather than make_shared.
std::shared_ptr<Manager> Manager::NewManager(logging::Logger log, std::shared_ptr<dns::Manager> dnsManager,
                                             std::string singboxBinary,
                                             std::shared_ptr<platform::reach::Guard> engineReach, Timings timings,
                                             EnginePolicy policy) {
  auto impl = std::make_unique<Impl>(std::move(log), std::move(dnsManager), std::move(singboxBinary),
                                     std::move(engineReach), timings, std::move(policy));
  return std::shared_ptr<Manager>(new Manager(std::move(impl)));
}

Manager::Manager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Manager::~Manager() = default;

tunnel::State Manager::State() const { return impl_->state.load(); }

Stats Manager::GetStats() const { return impl_->GetStats(); }

std::optional<ServerConfig> Manager::GetServerConfig() const {
  std::shared_lock lock(impl_->mu);
  return impl_->serverConfig;
}

// At most one pid: that of the current road's running engine.
std::vector<pid_t> Manager::EngineProcesses() const {
  auto current = impl_->currentRoad();
  auto engine = current ? current->runningProcess() : nullptr;
  if (!engine) return {};
  return {engine->pid()};
}

void Manager::Subscribe(std::shared_ptr<EventQueue> queue) {
  std::unique_lock lock(impl_->mu);
  impl_->listeners.push_back(std::move(queue));
}

// std::erase removes every entry equal to `queue`.
void Manager::Unsubscribe(const std::shared_ptr<EventQueue>& queue) {
  std::unique_lock lock(impl_->mu);
  std::erase(impl_->listeners, queue);
}

namespace {

// Counts a Connect or Disconnect from its call to its return.
struct Operation {
  // The count covers the whole call, including the wait for opMu and a request refused early, so
  // Idle stays false meanwhile.
  explicit Operation(std::atomic<int>& n) : n(n) { ++n; }
  ~Operation() { --n; }
  std::atomic<int>& n;
};

}  // namespace

// The profile is checked before taking opMu, so a refused profile neither waits behind nor
// disturbs a live tunnel.
platform::Status Manager::Connect(std::shared_ptr<platform::CancelScope> ctx, ServerConfig cfg) {
  Operation counted(impl_->operations);
  // A profile the engine must not be given is refused before anything
  // changes, so a live tunnel survives a bad request.
  if (cfg.Protocol == "openvpn") {
    const bool credentials = !cfg.Username.empty() && !cfg.Password.empty();
    if (auto refused = openvpn::checkOpenVPNProfile(cfg.ProfileContent, credentials); !refused.ok()) {
      impl_->log.warn("refused openvpn profile", {logging::err(refused.error())});
      return platform::Error::wrap("refused openvpn profile", refused.error());
    }
  }
  auto op = impl_->lockForCaller(*ctx);
  // An unowned lock means the caller cancelled while waiting.
  if (!op.owns_lock()) return platform::Error("the caller gave up before the connection began");
  return impl_->connectLocked(std::move(ctx), std::move(cfg));
}

void Manager::Disconnect(std::shared_ptr<platform::CancelScope> ctx) {
  Operation counted(impl_->operations);
  auto op = impl_->lockForCaller(*ctx);
  if (!op.owns_lock()) return;
  impl_->disconnectLocked(std::move(ctx));
}

// Both reads are separate atomic loads, not one snapshot.
bool Manager::Idle() const { return impl_->operations.load() == 0 && impl_->state.load() == State::Disconnected; }

// Blocks on opMu with no cancellation.
void Manager::RecoverFromUncleanEnd() {
  std::lock_guard op(impl_->opMu);
  impl_->cleanupSystemState();
}

// A tunnel in any state other than Disconnected is taken down; otherwise the clean-up runs only
// when settings are left.
void Manager::FinishShutdown() {
  std::lock_guard op(impl_->opMu);
  if (impl_->state.load() != State::Disconnected) {
    impl_->disconnectLocked(platform::CancelScope::make());
  } else if (impl_->settingsLeft()) {
    impl_->cleanupSystemState();
  }
}

}  // namespace korvald::tunnel
