#pragma once
// The shell's log records about the tray and the widget.
#include <spdlog/logger.h>

namespace quillon::traffic_widget {

/// The logger of target "quillon_desktop::tray". It has no sink until the
/// program attaches one, so by default records go nowhere.
spdlog::logger& tray_log();

}  // namespace quillon::traffic_widget
