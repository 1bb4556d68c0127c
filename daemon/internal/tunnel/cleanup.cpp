// The clean-up before and after every connection: every step runs whatever
// the one before it did, and none of them fails the caller.
#include <unistd.h>

#include <algorithm>

#include "network/adapter_dns.h"
#include "network/backup.h"
#include "network/routes.h"
#include "network/routing_record.h"
#include "platform/safe_file.h"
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
  // What the connection added is known from its record, which stays until
  // everything else is undone: a kill at any point leaves it for the next
  // start.
  std::optional<network::ConnectionRecord> record;
  if (auto kept = network::ReadBackup(); kept.ok() && kept.value()) record = kept.value()->connection;
  if (record && !record->server.empty() && !record->gateway.empty()) {
    log.info("removing host route for VPN server", {{"server", record->server}, {"gateway", record->gateway}});
    (void)network::RemoveHostRoute(record->server, record->gateway);
  }
  if (auto last = currentRoad()) last->removeOwnSettings();
  cleanupLeftoverProcesses();
  // What an engine that could not run its own teardown left in the routing.
  network::RemoveRoutingAddedSinceRecord(log);
  context.ipv6Hold.release(log);
  context.dnsManager->Restore();
  if (record && !record->dns_adapter.empty()) {
    log.info("putting the tunnel adapter's DNS servers back", {{"adapter", record->dns_adapter}});
    (void)network::RestoreAdapterDns(record->dns_adapter);
  }
  // The adapters and the user's proxy values from before the connection.
  auto restored = network::RestoreNetworkConfig(log);
  if (!restored.ok()) {
    log.error("failed to restore original network configurations", {logging::err(restored.error())});
  } else {
    settingsChanged = false;
  }
  // Only the half-default routes the tunnel added: one the user or another
  // VPN had before the connection stays.
  if (record && record->routes_before) {
    if (auto now = network::ListHalfDefaultRoutes(); now.ok()) {
      for (const network::HalfRoute& route : network::RoutesAddedSince(*record->routes_before, now.value())) {
        log.info("removing the tunnel's route", {{"destination", route.destination}, {"gateway", route.gateway}});
        (void)network::RemoveHalfDefaultRoute(route);
      }
    } else {
      log.warn("failed to list the routes, the tunnel's routes stay", {logging::err(now.error())});
    }
  }
  runIgnoringOutcome("ipconfig", {"/flushdns"});
  if (std::string config = singbox::singboxConfigPath(); !config.empty()) {
    ::unlink(config.c_str());
    platform::remove_temporary_copies(config);
  }
  // Secrets of a connection that ended without its own clean-up (a crash of
  // the service) never outlive the next one.
  openvpn::removeLeftoverOpenVPNSecrets();
  // Last: until here a kill leaves the record for the next start.
  if (restored.ok()) {
    network::RemoveBackup(log);
  } else if (record && (!record->gateway.empty() || record->routes_before)) {
    // The kept backup is tried again later; the routes are gone, and a
    // route made after now is the user's.
    record->gateway.clear();
    record->routes_before.reset();
    record->dns_adapter.clear();
    (void)network::RecordConnection(*record);
  }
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

bool Manager::Impl::settingsLeft() const { return settingsChanged.load() || network::BackupExists(); }

void Manager::Impl::endAfterEngineExit(tunnel::State to, const std::string& message) {
  setState(to, message);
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
