/*
 * Reuses commands::check_args for plugin calls: the operation becomes a bare CommandSpec, and a
 * failed check rejects the call with the check's own message.
 */
#include "plugin_args.h"

namespace quillon::plugins {

bool check_plugin_args(framework::Invocation& call, std::string_view op, std::vector<commands::ArgSpec> args) {
  commands::CommandSpec spec{op, std::move(args), commands::ManagedKind::None, "", {}};
  auto checked = commands::check_args(spec, call.args(), {});
  if (checked) return true;
  call.reject(checked.error().message());
  return false;
}

}  // namespace quillon::plugins
