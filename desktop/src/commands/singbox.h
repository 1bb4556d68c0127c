#pragma once
// SingBoxManager: the desktop program's long-lived sing-box state. It names
// the sing-box executable for the service, resets a system proxy left by a
// crashed run, and puts the machine's network back at exit. It never runs
// sing-box itself; the service owns the tunnel.
#include <memory>
#include <string>

#include "platform/result.h"
#include "records.h"

namespace quillon::commands {

/// The state behind the manager's lock.
struct SingBoxManagerState {
  SingBoxStatus current_status;
  std::string data_dir;
  std::string binary_path;
  std::string mode = "proxy";
  SingBoxTraffic traffic;
};

/// A shared handle: copies refer to one locked state.
class SingBoxManager {
 public:
  /// Creates the data folders, performs the crash recovery when the proxy
  /// sentinel exists, and chooses the executable path once. Never fails.
  static SingBoxManager create();

  /// The chosen executable path as text.
  std::string binary_path() const;
  /// Whether an entry exists at the chosen path now.
  bool is_installed() const;

  /// Asks the service to disconnect (outcome ignored), then under the lock
  /// sanitises the system network and resets the status. Meant for a plain
  /// thread. Fails only with "poisoned lock: another task failed inside".
  platform::Result<SingBoxStatus> disconnect() const;

  /// HOME/.quillon/proxy_active, or /tmp/.quillon/proxy_active without a home.
  static std::string sentinel_path();
  /// Deletes the sentinel when it exists.
  static void remove_sentinel();
  /// At exit: when the sentinel exists, resets the proxy and removes it.
  static void cleanup_proxy_on_exit();
  /// DisconnectTunnel (force false) on a fresh connection; the connection
  /// error's text or the status text on failure.
  static platform::Status disconnect_via_service();

 private:
  struct Shared;
  explicit SingBoxManager(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillon::commands
