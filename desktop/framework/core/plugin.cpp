/*
 * Parses "plugin:name|op" command strings and supplies the refusal used when no permission check
 * is installed.
 */
#include "framework/plugin.h"

namespace quillon::framework {

std::optional<PluginCommand> parse_plugin_command(std::string_view command) {
  constexpr std::string_view prefix = "plugin:";
  if (command.substr(0, prefix.size()) != prefix) return std::nullopt;
  command.remove_prefix(prefix.size());
  auto bar = command.find('|');
  // "plugin:window|close" gives {window, close}. "plugin:|x", "plugin:a|" and "plugin:a|b|c" all
  // give nullopt, because the name and operation must be non-empty and contain no further bar.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == command.size()) return std::nullopt;
  auto operation = command.substr(bar + 1);
  if (operation.find('|') != std::string_view::npos) return std::nullopt;
  return PluginCommand{std::string(command.substr(0, bar)), std::string(operation)};
}

PermissionDecision refuse_without_permission_set(const PermissionRequest& request) {
  return PermissionDecision::refuse(request.command + " not allowed: no permission set is installed");
}

}  // namespace quillon::framework
