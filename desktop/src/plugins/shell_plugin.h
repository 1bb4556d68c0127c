#pragma once
// The plugin "shell": hands addresses to the system's default handler.
// Running programs through it is refused.
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "framework/plugin.h"
#include "platform/result.h"

namespace quillon::plugins {

/// Hands an address to a handler without waiting for it.
using AddressOpener = std::function<platform::Status(const std::string& address)>;

/// The shell plugin. `open` ({"path": address}) hands an address that
/// `open_rule` finds a match for at its start to `opener` (by default the
/// system's default handler); without a rule every address is refused. `execute`, `spawn`, `stdin_write` and `kill`
/// are always refused. Its page script hands clicks on links with target
/// "_blank" to `open` instead of following them in the window.
std::unique_ptr<framework::Plugin> make_shell_plugin(std::optional<std::regex> open_rule,
                                                     AddressOpener opener = {});

}  // namespace quillon::plugins
