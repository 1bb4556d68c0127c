#pragma once
// The DNS manager. The roads set their adapter's DNS servers themselves (the
// sing-box tun inbound takes lookups into the tunnel; the WireGuard and
// OpenVPN roads set the adapter's servers through the Windows tools) and the
// clean-up flushes the DNS cache, so the manager only remembers whether a
// tunnel brought DNS servers and logs the changes.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace korvald::dns {

/// Tracks whether the tunnel's DNS servers are in effect.
class Manager {
 public:
  /// A manager that is not active; `log` is used as given (the service gives
  /// it the component "dns").
  explicit Manager(logging::Logger log);

  /// Records the tunnel's DNS servers; an empty list does nothing.
  void Set(const std::vector<std::string>& servers);
  /// Puts the original DNS back when Set made the manager active.
  void Restore();
  /// Whether Set has run with servers since the last Restore.
  bool IsActive() const { return isActive_.load(); }

 private:
  void setWindows(const std::vector<std::string>& servers);
  void restoreWindows();

  logging::Logger log_;
  /// Never used on this platform.
  std::string backupDNS_;
  // Written by whichever task runs Connect or a clean-up.
  std::atomic<bool> isActive_{false};
};

/// Makes the service's DNS manager.
std::shared_ptr<Manager> NewManager(logging::Logger log);

}  // namespace korvald::dns
