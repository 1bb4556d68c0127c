// The OpenVPN road's start and its three tasks: the handshake waiter, the
// process watcher and the traffic poller.
#include "tunnel/openvpn/openvpn_road.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "network/adapter_dns.h"
#include "network/backup.h"
#include "platform/ascii.h"
#include "platform/local_addresses.h"
#include "tunnel/engine_end.h"
#include "tunnel/free_port.h"
#include "tunnel/openvpn/openvpn_binary.h"
#include "tunnel/openvpn/openvpn_dns.h"
#include "tunnel/openvpn/openvpn_files.h"
#include "tunnel/openvpn/openvpn_leak_guard.h"
#include "tunnel/openvpn/openvpn_management.h"
#include "tunnel/openvpn/openvpn_profile.h"
#include "tunnel/openvpn/openvpn_reconnect.h"

namespace korvald::tunnel::openvpn {

namespace {

constexpr int kFallbackManagementPort = 7506;

#ifdef _WIN32
constexpr char kPathListSeparator = ';';
#else
constexpr char kPathListSeparator = ':';
#endif

using Clock = std::chrono::steady_clock;

// The engine connects out to the service's own listener; a port another
// account took meanwhile only moves it to one the system chooses.
platform::Result<std::unique_ptr<ManagementListener>> listenForEngine(const logging::Logger& log) {
  int port = kFallbackManagementPort;
  if (auto free = getFreePort(); free.ok()) {
    port = free.value();
  } else {
    log.warn("failed to find free port, falling back to 7506", {logging::err(free.error())});
  }
  auto listener = ManagementListener::listen(port);
  if (!listener.ok()) listener = ManagementListener::listen(0);
  return listener;
}

// The engine's command line: the written profile, then the management
// interface it connects out to, then the credentials file and what keeps
// IPv6 and lookups from going beside the tunnel.
platform::ProcessSpec openvpnCommand(const std::string& exe, const OpenVPNFiles& files, int port, bool credentials,
                                     const std::vector<std::string>& leakGuard) {
  platform::ProcessSpec spec;
  spec.program = exe;
  spec.args = {"--config", files.profile, "--management", "127.0.0.1", std::to_string(port),
               files.managementPassword, "--management-client", "--management-query-passwords", "--disable-dco"};
  if (credentials) spec.args.insert(spec.args.end(), {"--auth-user-pass", files.credentials});
  spec.args.insert(spec.args.end(), leakGuard.begin(), leakGuard.end());
  // After the profile, so no script directive of a profile ever runs.
  spec.args.insert(spec.args.end(), {"--script-security", "1"});
  const char* ownPath = std::getenv("PATH");
  spec.env = {{"PATH", exe.substr(0, exe.find_last_of('/')) + kPathListSeparator + (ownPath ? ownPath : "")}};
  spec.hide_window = true;
  return spec;
}

// The tunnel device with its routes, and the keys, stay through the
// engine's own restarts of its session (a server that went away): meanwhile
// nothing leaves outside the tunnel, and the keys need not be read again.
void keepTunnelThroughRestarts(OpenVPNProfile& profile) {
  for (const char* name : {"persist-tun", "persist-key"}) {
    const bool present = std::any_of(profile.begin(), profile.end(), [&](const OpenVPNDirective& d) {
      return !d.words.empty() && platform::ascii_lower(d.words.front()) == name;
    });
    if (!present) profile.push_back(OpenVPNDirective{.words = {name}});
  }
}

}  // namespace

/// The management interface of one connection: the listener and, once the
/// engine has connected, its one connection, which the handshake waiter
/// and the traffic poller take turns on.
struct ManagementChannel {
  std::timed_mutex mu;
  std::unique_ptr<ManagementListener> listener;
  std::unique_ptr<ManagementLink> link;
  bool signedIn = false;
};

/// What the tasks of one OpenVPN connection share.
struct OpenVPNRoad::OpenVPNSession {
  uint64_t id;
  int port;
  pid_t engine;
  std::string password;
  OpenVPNFiles files;
  bool credentials;
  std::string server;
  std::shared_ptr<platform::CancelScope> tasksScope;
  std::shared_ptr<ManagementChannel> management;
  std::shared_ptr<EngineLines> lines;
  /// The tunnel adapter's DNS servers where the server pushes none.
  std::vector<std::string> profileDns;
  std::vector<std::string> requestDns;
};

namespace {

// Points the tunnel adapter's DNS at the servers the connection names, once
// the engine has connected and before the service says so: the adapter and
// the pushed servers come from the engine's log. The adapter is recorded
// first, so that every clean-up, the next start's after a kill included,
// puts it back. The adapter whose servers were set, "" when none was.
platform::Result<std::string> setTunnelDns(const OpenVPNRoad::OpenVPNSession& session,
                                           std::chrono::milliseconds deadline, const logging::Logger& log) {
  platform::Result<std::vector<std::string>> lines = platform::Error("the engine has not connected");
  {
    ManagementChannel& channel = *session.management;
    std::lock_guard lock(channel.mu);
    if (channel.link) {
      channel.link->setDeadline(Clock::now() + deadline);
      lines = queryOpenVPNLog(*channel.link);
      channel.link->setDeadline(std::nullopt);
    }
  }
  if (!lines.ok()) return platform::Error::wrap("failed to read the engine's log", lines.error());
  const OpenVPNLogFacts facts = readOpenVPNLog(lines.value());
  const auto servers = tunnelDnsServers(facts.pushedDns, session.profileDns, session.requestDns);
  if (servers.empty()) {
    log.warn("no DNS server for the tunnel adapter: neither pushed, nor in the profile, nor in the request");
    return std::string();
  }
  if (!network::is_adapter_name(facts.adapter)) {
    // The engine's own DNS settings (and on Windows its filter) stay.
    log.warn("the engine's log names no tunnel adapter whose DNS servers could be set",
             {{"adapter", facts.adapter}});
    return std::string();
  }
  if (auto recorded = network::RecordDnsAdapter(facts.adapter); !recorded.ok()) return recorded.error();
  log.info("setting the tunnel adapter's DNS servers",
           {{"adapter", facts.adapter}, {"servers", servers.front()}, {"count", static_cast<int64_t>(servers.size())},
            {"pushed", !facts.pushedDns.empty()}});
  if (auto set = network::SetAdapterDns(facts.adapter, servers); !set.ok()) return set.error();
  return facts.adapter;
}

// After the engine connected again: the adapter's DNS servers once more
// (the pushed ones may have changed; an adapter made anew has none), and
// the adapter let through the IPv6 block.
bool setTunnelDnsAgain(const OpenVPNRoad::OpenVPNSession& session, std::chrono::milliseconds deadline,
                       IPv6Hold& ipv6Hold, const logging::Logger& log) {
  auto dns = setTunnelDns(session, deadline, log);
  if (!dns.ok()) {
    log.error("failed to set the tunnel adapter's DNS servers again", {logging::err(dns.error())});
    return false;
  }
  ipv6Hold.letAdapterThrough(dns.value(), log);
  return true;
}

// "signal SIGTERM" on the interface: the engine takes its routes down and
// tells the server before it ends. A channel that a task holds for longer
// than a moment, or that has not signed in, is not used.
bool askOpenVPNToStop(const std::weak_ptr<ManagementChannel>& weak) {
  auto channel = weak.lock();
  if (!channel) return false;
  std::unique_lock lock(channel->mu, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::seconds(1)) || !channel->link || !channel->signedIn) return false;
  channel->link->setDeadline(Clock::now() + std::chrono::seconds(1));
  const bool sent = channel->link->send("signal SIGTERM\n").ok();
  channel->link->setDeadline(std::nullopt);
  return sent;
}

}  // namespace

platform::Status OpenVPNRoad::start(const std::shared_ptr<platform::CancelScope>&, const ServerConfig& cfg,
                                   const Connection& connection) {
  const uint64_t id = connection.id;
  OpenVPNFiles files = openvpnFiles(openvpnWorkingFolder());
  const bool credentials = !cfg.Username.empty() && !cfg.Password.empty();
  auto written = std::make_shared<OwnEngineFile>();
  auto password = writeOpenVPNFiles(cfg, files, credentials, *written);
  if (!password.ok()) return password.error();

  const std::string exe = findOpenVPNBinary();
  ensureTapDriverInstalled(log_, exe, context_.tapInstallerMissingSaid);

  auto management = std::make_shared<ManagementChannel>();
  auto listener = listenForEngine(log_);
  if (!listener.ok()) return failOpenVPNStart(files, "failed to start openvpn", listener.error());
  management->listener = std::move(listener.value());
  const int port = management->listener->port();

  auto engineScope = platform::CancelScope::make();
  setEngineScope(engineScope);
  auto lines = std::make_shared<EngineLines>();
  auto profile = readOpenVPNProfile(cfg.ProfileContent);
  auto own = platform::net::local_addresses();
  const bool ipv6 = !own.ok() || hasIPv6(own.value());
  auto leakGuard = profile.ok() ? openvpnLeakGuardOptions(*profile, cfg.DNS, ipv6) : std::vector<std::string>{};
  if (profile.ok()) {
    auto verbosity = openvpnVerbosityOptions(*profile);
    leakGuard.insert(leakGuard.end(), verbosity.begin(), verbosity.end());
  }
  if (auto held = context_.ipv6Hold.hold(context_.policy.leakGuard,
                                         openvpnIPv6Allowed(profile.ok() ? *profile : OpenVPNProfile{},
                                                            cfg.ServerAddress),
                                         log_);
      !held.ok()) {
    engineScope->cancel();
    return failOpenVPNStart(files, "failed to hold IPv6 beside the tunnel", held.error());
  }
  auto child = startEngine(openvpnCommand(exe, files, port, credentials, leakGuard), log_, engineScope,
                           context_.engineReach,
                           {{platform::reach::Allowed::Protocol::Tcp, "127.0.0.1", static_cast<uint16_t>(port)}},
                           written, lines);
  if (!child.ok()) {
    engineScope->cancel();
    return failOpenVPNStart(files, "failed to start openvpn", child.error());
  }
  const std::shared_ptr<platform::CancelScope>& taskScope = connection.tasksScope;
  setProcess(child.value());

  auto session = std::make_shared<const OpenVPNSession>(OpenVPNSession{
      id, port, child.value()->pid(), password.value(), files, credentials, cfg.ServerAddress, taskScope, management,
      lines, profile.ok() ? profileDnsServers(*profile) : std::vector<std::string>{}, cfg.DNS});
  std::shared_ptr<platform::ChildProcess> engine = child.value();
  setAskEngineToStop([channel = std::weak_ptr(management)] { return askOpenVPNToStop(channel); });
  session_ = session;
  host_.spawn([this, session, engine] { waitForHandshake(session, engine); });
  return {};
}

void OpenVPNRoad::watch() { watchOpenVPN(session_, process()); }

void OpenVPNRoad::pollStatistics() { pollOpenVPNStats(session_); }

platform::Result<std::string> OpenVPNRoad::writeOpenVPNFiles(const ServerConfig& cfg, const OpenVPNFiles& files,
                                                             bool credentials, OwnEngineFile& written) {
  // The engine is given our own writing of the directives that were
  // checked, never the caller's text.
  auto profile = readOpenVPNProfile(cfg.ProfileContent);
  if (credentials) {
    if (auto written = writeWorkingFile(files.credentials, cfg.Username + "\n" + cfg.Password + "\n"); !written.ok()) {
      return failOpenVPNStart(files, "failed to write openvpn auth", written.error());
    }
    if (profile.ok()) dropAuthUserPassFiles(log_, *profile);
  } else if (profile.ok()) {
    stripAuthUserPass(log_, *profile);
  }
  if (!profile.ok()) return failOpenVPNStart(files, "failed to write openvpn config", profile.error());
  if (auto checked = checkOpenVPNProfile(*profile, credentials); !checked.ok()) {
    return failOpenVPNStart(files, "failed to write openvpn config", checked.error());
  }
  if (context_.policy.localTargetsRefused) {
    auto own = platform::net::local_addresses();
    if (!own.ok()) return failOpenVPNStart(files, "failed to write openvpn config", own.error());
    if (auto local = refuseLocalTargets(*profile, own.value()); !local.ok()) {
      return failOpenVPNStart(files, "failed to write openvpn config", local.error());
    }
  }
  keepTunnelThroughRestarts(*profile);
  std::vector<std::optional<WrittenLine>> lines;
  const std::string text = writeOpenVPNProfile(*profile, &lines);
  if (auto done = writeWorkingFile(files.profile, text); !done.ok()) {
    return failOpenVPNStart(files, "failed to write openvpn config", done.error());
  }
  written.path = files.profile;
  for (const auto& line : lines) {
    if (line) {
      written.lines.emplace_back(std::make_pair(line->line, line->directive));
    } else {
      written.lines.emplace_back(std::nullopt);
    }
  }
  auto password = randomManagementPassword();
  if (!password.ok()) return failOpenVPNStart(files, "failed to write openvpn config", password.error());
  if (auto written = writeWorkingFile(files.managementPassword, password.value() + "\n"); !written.ok()) {
    return failOpenVPNStart(files, "failed to write openvpn config", written.error());
  }
  return password.value();
}

platform::Error OpenVPNRoad::failOpenVPNStart(const OpenVPNFiles& files, const std::string& prefix,
                                              const platform::Error& cause) {
  // The secrets never outlive a failed start.
  ::unlink(files.credentials.c_str());
  ::unlink(files.managementPassword.c_str());
  return host_.fail(prefix, cause);
}

bool OpenVPNRoad::waitForOpenVPNConnection(const OpenVPNSession& session, std::string& assignedIP) {
  const auto limit = timings_.openvpnHandshakeTimeout;
  const auto deadline = Clock::now() + limit;
  log_.info("waiting for OpenVPN handshake", {{"port", session.port}, logging::duration_ms("timeout", limit)});
  while (Clock::now() < deadline) {
    if (host_.currentState() != State::Connecting || !host_.current(session.id)) {
      log_.info("state changed during OpenVPN handshake wait, aborting");
      return false;
    }
    ManagementChannel& channel = *session.management;
    std::unique_lock lock(channel.mu);
    if (!channel.link) {
      auto link = channel.listener->accept(session.engine, timings_.openvpnDialTimeout, session.tasksScope, log_);
      if (!link.ok()) {
        lock.unlock();
        session.tasksScope->wait_for(timings_.openvpnRetryPause);
        continue;
      }
      channel.link = std::move(link.value());
      // The engine connects once; nothing else is ever taken.
      channel.listener.reset();
    }
    if (!channel.signedIn) {
      // Closing this connection would end the engine: a prompt that is slow
      // to come is waited for again at the next attempt.
      channel.link->setDeadline(Clock::now() + timings_.openvpnAttemptDeadline);
      channel.signedIn = channel.link->login(session.password).ok();
      channel.link->setDeadline(std::nullopt);
      if (!channel.signedIn) {
        lock.unlock();
        session.tasksScope->wait_for(timings_.openvpnAttemptPause);
        continue;
      }
    }
    HandshakeAttempt attempt = tryOpenVPNHandshake(*channel.link, timings_.openvpnAttemptDeadline);
    lock.unlock();
    if (attempt.connected) {
      log_.info("OpenVPN management reports CONNECTED,SUCCESS");
      assignedIP = attempt.assignedIP;
      return true;
    }
    session.tasksScope->wait_for(timings_.openvpnAttemptPause);
  }
  log_.warn("OpenVPN handshake timeout");
  return false;
}

void OpenVPNRoad::waitForHandshake(std::shared_ptr<const OpenVPNSession> session,
                                   std::shared_ptr<platform::ChildProcess> child) {
  std::string assignedIP;
  if (waitForOpenVPNConnection(*session, assignedIP)) {
    auto dns = setTunnelDns(*session, timings_.openvpnAttemptDeadline, log_);
    if (!dns.ok()) {
      // Names would go beside the tunnel: the connection fails instead.
      auto op = host_.lockForTask(session->id, *session->tasksScope);
      if (!op.owns_lock() || host_.currentState() != State::Connecting) return;
      log_.error("failed to set the tunnel adapter's DNS servers", {logging::err(dns.error())});
      host_.setState(State::Error, "failed to set the tunnel's DNS servers: " + dns.error().message());
      askToStop(log_, child, [weak = std::weak_ptr(session->management)] { return askOpenVPNToStop(weak); },
                timings_.engineStopGrace);
      child->kill();
      host_.cleanupSystemState();
      return;
    }
    context_.ipv6Hold.letAdapterThrough(dns.value(), log_);
    // The engine reports the tunnel address; status readers take it from the
    // stored parameters.
    if (!assignedIP.empty()) host_.noteAssignedAddress(session->id, assignedIP);
    if (host_.setStateFor(session->id, {State::Connecting}, State::Connected, "connected successfully")) {
      log_.info("OpenVPN tunnel established", {{"server", session->server}, {"assigned_ip", assignedIP}});
    }
    return;
  }
  auto op = host_.lockForTask(session->id, *session->tasksScope);
  if (!op.owns_lock() || host_.currentState() != State::Connecting) return;
  log_.error("OpenVPN handshake timeout after 30s");
  host_.setState(State::Error, "OpenVPN handshake timeout");
  // Routes it may have added by now go with its own teardown.
  askToStop(log_, child, [weak = std::weak_ptr(session->management)] { return askOpenVPNToStop(weak); },
            timings_.engineStopGrace);
  child->kill();
  host_.cleanupSystemState();
}

void OpenVPNRoad::watchOpenVPN(std::shared_ptr<const OpenVPNSession> session,
                               std::shared_ptr<platform::ChildProcess> child) {
  int code = waitForEngineEnd(child);
  if (code != 0) {
    log_.warn("openvpn process exited", {logging::err(describeExit(code))});
  } else {
    log_.info("openvpn process exited cleanly");
  }
  if (auto op = host_.lockForTask(session->id, *session->tasksScope); op.owns_lock()) {
    tunnel::State now = host_.currentState();
    if (now != State::Disconnected && now != State::Disconnecting) {
      // An engine that failed says why in its own words.
      // (A tunnel that failed already, at its handshake time-out, only ends.)
      const bool failed = code != 0 && now != State::Error;
      std::string reason = failed ? session->lines->lastError() : "";
      if (failed && reason.empty()) reason = "the engine ended: " + describeExit(code);
      if (reason.empty()) {
        host_.endAfterEngineExit();
      } else {
        host_.endAfterEngineExit(State::Error, reason);
      }
    }
  }
  session->tasksScope->cancel();
  ::unlink(session->files.profile.c_str());
  if (session->credentials) ::unlink(session->files.credentials.c_str());
  ::unlink(session->files.managementPassword.c_str());
}

void OpenVPNRoad::pollOpenVPNStats(std::shared_ptr<const OpenVPNSession> session) {
  auto lastTime = Clock::now();
  uint64_t lastSent = 0;
  uint64_t lastReceived = 0;
  // The engine's counters start again with every session it restarts; the
  // totals go on from what the sessions before it carried.
  uint64_t earlierSent = 0;
  uint64_t earlierReceived = 0;
  EngineConnections connections;
  for (;;) {
    if (session->tasksScope->wait_for(timings_.openvpnPollInterval)) {
      host_.zeroSpeeds(session->id);
      return;
    }
    tunnel::State now = host_.currentState();
    if (!host_.current(session->id)) return;
    // The handshake may take longer than the first tick; sampling starts
    // once it is seen.
    if (now == State::Connecting) continue;
    if (now != State::Connected && now != State::Reconnecting) return;
    platform::Result<OpenVPNCounters> counters = platform::Error("the engine has not connected");
    HandshakeAttempt tunnelState;
    {
      std::lock_guard lock(session->management->mu);
      if (session->management->link) {
        tunnelState = tryOpenVPNHandshake(*session->management->link, timings_.openvpnAttemptDeadline);
        counters = queryOpenVPNStats(*session->management->link);
      }
    }
    // A new connection of the engine is not connected before its adapter
    // has its DNS servers; without them it is reconnecting.
    const bool anew = tunnelState.connected && connections.isNew(tunnelState.since, now == State::Reconnecting);
    if (anew && !setTunnelDnsAgain(*session, timings_.openvpnAttemptDeadline, context_.ipv6Hold, log_)) {
      tunnelState.connected = false;
    } else if (tunnelState.connected) {
      connections.setUp(tunnelState.since);
    }
    // While the engine restarts its session the tunnel carries nothing.
    if (tunnelState.answered && !tunnelState.connected &&
        host_.setStateFor(session->id, {State::Connected}, State::Reconnecting, "reconnecting")) {
      log_.warn("OpenVPN is reconnecting");
    } else if (tunnelState.connected &&
               host_.setStateFor(session->id, {State::Reconnecting}, State::Connected, "connected successfully")) {
      log_.info("OpenVPN tunnel established again", {{"server", session->server}});
    }
    if (!counters.ok()) continue;
    const auto sampled = Clock::now();
    uint64_t sent = counters->sent;
    uint64_t received = counters->received;
    if (sent < lastSent || received < lastReceived) {
      earlierSent += lastSent;
      earlierReceived += lastReceived;
      lastSent = lastReceived = 0;
    }
    bool applied = host_.sampleFor(session->id, [&](Stats& s) {
      if (lastSent != 0 || lastReceived != 0) {
        double elapsed = std::chrono::duration<double>(sampled - lastTime).count();
        if (elapsed > 0) {
          s.UploadSpeed = static_cast<uint64_t>(static_cast<double>(sent - lastSent) / elapsed);
          s.DownloadSpeed = static_cast<uint64_t>(static_cast<double>(received - lastReceived) / elapsed);
        }
      }
      s.BytesSent = earlierSent + sent;
      s.BytesReceived = earlierReceived + received;
    });
    if (!applied) return;
    lastTime = sampled;
    lastSent = sent;
    lastReceived = received;
  }
}

}  // namespace korvald::tunnel::openvpn
