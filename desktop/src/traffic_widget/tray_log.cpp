#include "tray_log.h"

#include <spdlog/spdlog.h>

namespace quillon::traffic_widget {

spdlog::logger& tray_log() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    const char* name = "quillon_desktop::tray";
    if (auto existing = spdlog::get(name)) return existing;
    auto made = std::make_shared<spdlog::logger>(name);
    spdlog::register_logger(made);
    return made;
  }();
  return *logger;
}

}  // namespace quillon::traffic_widget
