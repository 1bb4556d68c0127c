#pragma once
// A road: one engine's way of carrying a connection. The manager drives the
// states and owns the road of the current connection; the road owns its
// engine's process, its way of asking the engine to stop and what only it
// knows of the connection.
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "dns/manager.h"
#include "logging/logger.h"
#include "platform/cancel.h"
#include "platform/engine_reach.h"
#include "platform/process.h"
#include "platform/result.h"
#include "tunnel/engine_policy.h"
#include "tunnel/ipv6_hold.h"
#include "tunnel/server_config.h"
#include "tunnel/state.h"
#include "tunnel/timings.h"

namespace korvald::tunnel {

/// What every road is made with, and what the roads remember from one
/// connection to the next.
struct RoadContext {
  logging::Logger log;
  std::shared_ptr<dns::Manager> dnsManager;
  std::string singboxBinary;
  Timings timings;
  EnginePolicy policy;
  std::shared_ptr<platform::reach::Guard> engineReach;
  /// IPv6 held beside the tunnel from before the engine starts to the
  /// clean-up.
  IPv6Hold ipv6Hold;
  /// The missing TAP-Windows installer was logged (once is enough).
  std::atomic<bool> tapInstallerMissingSaid{false};
};

/// The manager's state machine as a road sees it. Every change of state a
/// road makes goes through it.
class RoadHost {
 public:
  /// The current state.
  virtual tunnel::State currentState() const = 0;
  /// Whether connection `id` is still the current one.
  virtual bool current(uint64_t id) const = 0;
  /// Stores the state and offers the event to every subscriber; for the
  /// road's start and its tasks holding the operation lock.
  virtual void setState(tunnel::State to, const std::string& message) = 0;
  /// The same for a task of connection `id`: only while that connection is
  /// the current one and the state is one of `from`; `update` then changes
  /// the statistics before the event is made. False when nothing changed.
  virtual bool setStateFor(uint64_t id, std::initializer_list<tunnel::State> from, tunnel::State to,
                           const std::string& message, const std::function<void(Stats&)>& update = nullptr) = 0;
  /// A traffic or delay sample of connection `id`: applied by `update` while
  /// that connection is the current one and up (connected or reconnecting),
  /// with an "updating stats" event in the state it is in. False otherwise.
  virtual bool sampleFor(uint64_t id, const std::function<void(Stats&)>& update) = 0;
  /// Both speeds to 0, unless a later connection has begun.
  virtual void zeroSpeeds(uint64_t id) = 0;
  /// The tunnel address the engine reports for connection `id`, kept in its
  /// stored parameters while it is the current one.
  virtual void noteAssignedAddress(uint64_t id, const std::string& address) = 0;
  /// A connection step failed: state error with the cause's text, and the
  /// error Connect returns.
  virtual platform::Error fail(const std::string& prefix, const platform::Error& cause) = 0;
  /// The operation lock for a task of connection `id`; not owned when that
  /// connection was ended or replaced while waiting.
  virtual std::unique_lock<std::timed_mutex> lockForTask(uint64_t id, const platform::CancelScope& tasksScope) = 0;
  /// Runs `task` as one of the connection's tasks, which end with it.
  virtual void spawn(std::function<void()> task) = 0;
  /// The full clean-up; true when it completed.
  virtual bool cleanupSystemState() = 0;
  /// An engine ended by itself: the state first, so the end is reported at
  /// once, then the clean-up.
  virtual void endAfterEngineExit(tunnel::State to = State::Disconnected,
                                  const std::string& message = "process exited unexpectedly") = 0;

 protected:
  ~RoadHost() = default;
};

/// The connection a road carries.
struct Connection {
  /// The manager's number of the connection; its tasks change nothing once
  /// a later one has begun.
  uint64_t id = 0;
  /// The scope of the connection's tasks.
  std::shared_ptr<platform::CancelScope> tasksScope;
  /// The host route's gateway ("" when the service added none).
  std::string gateway;
};

class Road {
 public:
  Road(RoadHost& host, RoadContext& context);
  virtual ~Road();
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  /// The engine's name: "sing-box" or "openvpn".
  virtual std::string engine() const = 0;
  /// Starts the engine for `connection` with `cfg`. Returns once the engine
  /// is up as the road defines it (sing-box: connected; OpenVPN: started,
  /// still connecting); a failure has set the error state. `ctx` ends the
  /// wait when the caller gives up.
  virtual platform::Status start(const std::shared_ptr<platform::CancelScope>& ctx, const ServerConfig& cfg,
                                 const Connection& connection) = 0;
  /// After a start that succeeded, as one of the connection's tasks: waits
  /// for the engine's end and ends the connection when the engine ended by
  /// itself.
  virtual void watch() = 0;
  /// After a start that succeeded, as one of the connection's tasks: the
  /// connection's traffic from the engine's counters until its tasks end.
  virtual void pollStatistics() = 0;
  /// Asks the engine to stop (the road's own way first) and gives it
  /// engineStopGrace to run its own teardown; then ends the engine's scope
  /// and kills what is left of it.
  void stop();
  /// The engine's process; none before it started.
  std::shared_ptr<platform::ChildProcess> process() const;
  /// The same while the engine runs: none once stop() ended it or its end
  /// was waited for.
  std::shared_ptr<platform::ChildProcess> runningProcess() const;
  /// Part of every clean-up: removes what the road itself added to the
  /// machine (nothing, unless a road says otherwise).
  virtual void removeOwnSettings() {}

 protected:
  /// The engine's scope: ended by stop().
  void setEngineScope(std::shared_ptr<platform::CancelScope> scope);
  void setProcess(std::shared_ptr<platform::ChildProcess> child);
  /// Waits for `child`'s end (ChildProcess::wait); it is then no longer the
  /// running process.
  int waitForEngineEnd(const std::shared_ptr<platform::ChildProcess>& child);
  /// The road's own way to ask its running engine to stop; false when it
  /// could not ask, and the process itself is then asked.
  void setAskEngineToStop(std::function<bool()> ask);

  RoadHost& host_;
  RoadContext& context_;
  const logging::Logger& log_;
  const Timings& timings_;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<platform::CancelScope> engineScope_;
  std::shared_ptr<platform::ChildProcess> process_;
  bool ended_ = false;
  std::function<bool()> askEngineToStop_;
};

}  // namespace korvald::tunnel
