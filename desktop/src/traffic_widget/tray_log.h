#pragma once
// The shell's log records about the tray and the widget.
#include <spdlog/logger.h>

#include "named_logger.h"

namespace quillon::traffic_widget {

/// The logger of target "quillon_desktop::tray". It has no sink until the
/// program attaches one, so by default records go nowhere.
inline spdlog::logger& tray_log() {
  static const auto logger = commands::named_logger("quillon_desktop::tray");
  return *logger;
}

}  // namespace quillon::traffic_widget
