#pragma once
// The shell's open operation: hands an address or a folder to the system's
// default handler, which is "explorer" with the item as its one argument,
// started through platform::tools and left running.
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows_tools.h"

namespace platform::shell {

/// Starts the tool without waiting for it; a background thread reaps it
/// when it ends. Fails only when the tool cannot be started.
Status start_detached(std::string_view tool, std::vector<std::string> args, const tools::RunOptions& opts = {});

/// Hands `item` unchanged, as one argument and with no command interpreter
/// in between, to the default handler ("explorer" with a hidden console;
/// on Windows the shell's own open, ShellExecuteExW).
Status open(std::string_view item);

}  // namespace platform::shell
