#pragma once
// Argument checks of plugin operations, with the same texts as the
// application's commands.
#include <string_view>
#include <vector>

#include "command_table.h"
#include "framework/invoke.h"

namespace quillon::plugins {

/// Checks the call's arguments for operation `op`; on a missing or mistyped
/// one it rejects the call and answers false.
bool check_plugin_args(framework::Invocation& call, std::string_view op, std::vector<commands::ArgSpec> args);

}  // namespace quillon::plugins
