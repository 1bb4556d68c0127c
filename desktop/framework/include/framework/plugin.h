#pragma once
// Plugins: named bundles of operations that pages call as "plugin:NAME|op",
// each call checked against the permission set before any plugin code runs.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/invoke.h"
#include "platform/result.h"

namespace quillon::framework {

class App;

/// A framework plugin.
class Plugin {
 public:
  virtual ~Plugin() = default;
  /// The NAME in "plugin:NAME|op"; unique within the application.
  virtual std::string name() const = 0;
  /// Runs once while the application is built, in the order plugins were
  /// added; an error fails the build.
  virtual platform::Status init([[maybe_unused]] App& app) { return {}; }
  /// Script placed into the top frame of every application page before the
  /// page's own scripts run; empty for none.
  virtual std::string init_script() const { return {}; }
  /// Serves one granted call of operation `op` on the main thread, the same
  /// way an InvokeHandler does; false for an operation it does not have.
  virtual bool handle(const std::string& op, Invocation& call) = 0;
};

/// A plugin command split into its parts.
struct PluginCommand {
  std::string plugin;
  std::string operation;
};

/// Splits "plugin:NAME|op"; nothing when the text is not of that form.
std::optional<PluginCommand> parse_plugin_command(std::string_view command);

/// What the permission check is asked.
struct PermissionRequest {
  std::string window_label;
  std::string origin;
  /// The whole command, e.g. "plugin:window|hide".
  std::string command;
  std::string plugin;
  std::string operation;
};

/// The permission check's verdict.
struct PermissionDecision {
  bool granted = false;
  /// Why the call was refused; it becomes the call's error text.
  std::string refusal;

  static PermissionDecision grant() { return {true, {}}; }
  static PermissionDecision refuse(std::string why) { return {false, std::move(why)}; }
};

/// Decides whether a plugin call may run. It is the permission set of the
/// application; without one every plugin call is refused.
using PermissionCheck = std::function<PermissionDecision(const PermissionRequest&)>;

/// The verdict when no permission set is installed: always a refusal.
PermissionDecision refuse_without_permission_set(const PermissionRequest& request);

}  // namespace quillon::framework
