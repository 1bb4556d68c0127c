/*
 * Keeps an active flag that Set raises and Restore lowers, logging each change. The platform hooks
 * only log at debug level, before the info entry.
 */
#include "dns/manager.h"

namespace korvald::dns {

Manager::Manager(logging::Logger log) : log_(std::move(log)) {}

std::shared_ptr<Manager> NewManager(logging::Logger log) { return std::make_shared<Manager>(std::move(log)); }

void Manager::Set(const std::vector<std::string>& servers) {
  // An empty list leaves the flag and the log untouched.
  if (servers.empty()) return;
  setWindows(servers);
  isActive_ = true;
  log_.info("DNS configured for VPN tunnel", {{"dns", servers}});
}

void Manager::Restore() {
  // Restore without an active Set, or a second Restore, writes nothing.
  if (!isActive_) return;
  restoreWindows();
  isActive_ = false;
  log_.info("DNS restored to original configuration");
}

void Manager::setWindows(const std::vector<std::string>&) { log_.debug("Windows DNS managed by sing-box tun auto_route"); }

void Manager::restoreWindows() { log_.debug("Windows DNS restored by sing-box cleanup"); }

}  // namespace korvald::dns
