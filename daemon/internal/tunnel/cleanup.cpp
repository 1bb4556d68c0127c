// The clean-up before and after every connection: every step runs whatever
// the one before it did, and none of them fails the caller.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "network/backup.h"
#include "network/routes.h"
#include "network/routing_record.h"
#include "platform/windows_tools.h"
#include "tunnel/manager_impl.h"
#include "tunnel/openvpn/openvpn_files.h"
#include "tunnel/singbox/singbox_config.h"

namespace korvald::tunnel {
namespace {

void runIgnoringOutcome(const char* tool, std::vector<std::string> args) {
  (void)platform::tools::run(tool, std::move(args));
}

}  // namespace

void Manager::Impl::cleanupLeftoverProcesses() {
  log.info("cleaning up any leftover tunnel processes");
  runIgnoringOutcome("taskkill", {"/F", "/IM", "singbox-core.exe"});
  runIgnoringOutcome("taskkill", {"/F", "/IM", "openvpn.exe"});
}

bool Manager::Impl::cleanupSystemState() {
  cleanSinceLastEnd = false;
  log.info("performing full system state cleanup");
  std::vector<std::string> servers;
  {
    std::unique_lock lock(mu);
    if (serverConfig && !serverConfig->ServerAddress.empty()) servers.push_back(serverConfig->ServerAddress);
  }
  // After a crash the host route's server is known only from the backup.
  if (auto kept = network::ReadBackup(); kept.ok() && kept.value() && kept.value()->connection) {
    const std::string& recorded = kept.value()->connection->server;
    if (!recorded.empty() && std::find(servers.begin(), servers.end(), recorded) == servers.end()) {
      servers.push_back(recorded);
    }
  }
  for (const std::string& server : servers) {
    log.info("removing host route for VPN server", {{"server", server}});
    (void)network::RemoveHostRoute(server);
  }
  cleanupLeftoverProcesses();
  // What an engine that could not run its own teardown left in the routing.
  network::RemoveRoutingAddedSinceRecord(log);
  dnsManager->Restore();
  // The adapters and the user's proxy values from before the connection.
  auto restored = network::RestoreNetworkConfig(log);
  if (!restored.ok()) {
    log.error("failed to restore original network configurations", {logging::err(restored.error())});
  } else {
    settingsChanged = false;
  }
  runIgnoringOutcome("route", {"delete", "0.0.0.0", "mask", "128.0.0.0"});
  runIgnoringOutcome("route", {"delete", "128.0.0.0", "mask", "128.0.0.0"});
  runIgnoringOutcome("ipconfig", {"/flushdns"});
  if (std::string config = singboxConfigPath(); !config.empty()) ::unlink(config.c_str());
  // Secrets of a connection that ended without its own clean-up (a crash of
  // the service) never outlive the next one.
  removeLeftoverOpenVPNSecrets();
  log.info("system state cleanup completed");
  return restored.ok() && !network::BackupExists();
}

void Manager::Impl::cleanupBeforeConnect() {
  // Each clean-up step is a tool process (a process start on Windows); after
  // a clean end they would only repeat what it did.
  if (cleanSinceLastEnd && !settingsLeft()) {
    log.info("nothing changed since the last clean end, skipping the cleanup");
  } else {
    cleanupSystemState();
  }
  cleanSinceLastEnd = false;
}

bool Manager::Impl::endsWithin(const std::shared_ptr<platform::ChildProcess>& child, std::chrono::milliseconds limit) {
  if (!child) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!child->try_wait()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool Manager::Impl::engineEnded(const std::shared_ptr<platform::ChildProcess>& child,
                                std::chrono::milliseconds limit) {
  if (endsWithin(child, limit)) return true;
  log.warn("the engine has not ended yet, cleaning up anyway", {logging::duration_ms("waited", limit)});
  return false;
}

bool Manager::Impl::settingsLeft() const { return settingsChanged.load() || network::BackupExists(); }

void Manager::Impl::endAfterEngineExit() {
  setState(State::Disconnected, "process exited unexpectedly");
  std::shared_ptr<platform::CancelScope> taskScope;
  {
    std::shared_lock lock(mu);
    taskScope = tasksCancel;
  }
  // The engine's readers stop before the settings they watch change back.
  if (taskScope) taskScope->cancel();
  cleanupSystemState();
}

}  // namespace korvald::tunnel
