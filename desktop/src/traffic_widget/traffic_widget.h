#pragma once
// The traffic widget: a small frameless, transparent window that floats
// above everything near the bottom right of the primary monitor and shows
// the current speeds (page "traffic.html").
#include <optional>

#include "framework/app.h"
#include "framework/window_settings.h"

namespace quillon::traffic_widget {

/// The widget window's label. The window-event hook refuses its close and
/// leaves it as it is.
inline constexpr const char* kWindowLabel = "traffic";

/// The widget's top-left corner in logical pixels: 240 px left of the
/// monitor's right edge and 4 px above its bottom edge (whole area, taskbar
/// included); (1570, 1036) without a usable monitor.
framework::Position widget_position(const std::optional<framework::Monitor>& monitor);

/// Everything the widget window is created with, at `position`.
framework::WindowSettings widget_settings(framework::Position position);

/// Creates the widget window on the primary monitor and logs the outcome
/// ("[Tray] Traffic overlay created", or a warning with the error). Never
/// fails its caller: start-up goes on without the widget.
void create_window(framework::App& app);

}  // namespace quillon::traffic_widget
