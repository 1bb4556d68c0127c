#include "traffic_widget.h"

#include <cmath>

#include "tray_log.h"

namespace quillon::traffic_widget {

namespace {

constexpr double kWidth = 110;
constexpr double kHeight = 40;

}  // namespace

framework::Position widget_position(const std::optional<framework::Monitor>& monitor) {
  // A monitor without a positive, finite scale cannot be measured.
  if (!monitor || !(monitor->scale_factor > 0) || !std::isfinite(monitor->scale_factor)) return {1570, 1036};
  const double width = monitor->width / monitor->scale_factor;
  const double height = monitor->height / monitor->scale_factor;
  return {width - kWidth - 240, height - kHeight - 4};
}

framework::WindowSettings widget_settings(framework::Position position) {
  framework::WindowSettings settings;
  settings.label = kWindowLabel;
  settings.url = "traffic.html";
  settings.title = "Traffic Monitor";
  settings.size = {kWidth, kHeight};
  settings.position = position;
  settings.resizable = false;
  settings.decorations = false;
  settings.always_on_top = true;
  settings.skip_taskbar = true;
  settings.focused = false;
  settings.transparent = true;
  settings.visible = true;
  return settings;
}

void create_window(framework::App& app) {
  auto created = app.create_window(widget_settings(widget_position(app.primary_monitor())));
  if (created) {
    tray_log().info("[Tray] Traffic overlay created");
  } else {
    tray_log().warn("[Tray] Failed to create traffic overlay: {}", created.error().message());
  }
}

}  // namespace quillon::traffic_widget
