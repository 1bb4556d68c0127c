// The clean-up before and after every connection: every step runs whatever
// the one before it did, and none of them fails the caller.
#include <unistd.h>

#include "network/backup.h"
#include "network/routes.h"
#include "platform/windows_tools.h"
#include "tunnel/manager_impl.h"
#include "tunnel/openvpn_files.h"
#include "tunnel/singbox_config.h"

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

void Manager::Impl::cleanupSystemState(network::AfterRestore after) {
  log.info("performing full system state cleanup");
  std::string server;
  {
    std::unique_lock lock(mu);
    if (serverConfig) server = serverConfig->ServerAddress;
  }
  if (!server.empty()) {
    log.info("removing host route for VPN server", {{"server", server}});
    (void)network::RemoveHostRoute(server);
  }
  cleanupLeftoverProcesses();
  dnsManager->Restore();
  if (auto restored = network::RestoreNetworkConfig(log, network::sleep_for, after); !restored.ok()) {
    log.error("failed to restore original network configurations", {logging::err(restored.error())});
  } else {
    settingsChanged = false;
  }
  runIgnoringOutcome("route", {"delete", "0.0.0.0", "mask", "128.0.0.0"});
  runIgnoringOutcome("route", {"delete", "128.0.0.0", "mask", "128.0.0.0"});
  runIgnoringOutcome("reg", {"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "/v",
                             "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"});
  runIgnoringOutcome("ipconfig", {"/flushdns"});
  runIgnoringOutcome("netsh", {"winhttp", "reset", "proxy"});
  if (std::string config = singboxConfigPath(); !config.empty()) ::unlink(config.c_str());
  // Secrets of a connection that ended without its own clean-up (a crash of
  // the service) never outlive the next one.
  removeLeftoverOpenVPNSecrets();
  log.info("system state cleanup completed");
}

void Manager::Impl::ensureBackup() {
  if (network::BackupExists()) return;
  if (auto backed = network::BackupNetworkConfig(log); !backed.ok()) {
    log.error("failed to back up original network configurations", {logging::err(backed.error())});
  }
}

}  // namespace korvald::tunnel
