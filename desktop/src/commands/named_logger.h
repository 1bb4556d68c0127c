#pragma once
// The desktop program's log records go through spdlog loggers named by
// their target ("quillon_desktop::tray"); the shell attaches the sinks.
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace quillon::commands {

/// The logger named `name`, made and registered without a sink on first
/// use (so its records go nowhere until a sink is attached). Any thread may
/// ask at once.
std::shared_ptr<spdlog::logger> named_logger(const std::string& name);

}  // namespace quillon::commands
