#pragma once
// The tray icon with its menu.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/window_settings.h"

namespace quillon::framework {

class App;

/// An RGBA image, rows from the top, 4 bytes a pixel.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

/// A clickable menu line.
struct MenuItemSettings {
  std::string id;
  std::string text;
  bool enabled = true;
};

/// A separator line.
struct MenuSeparator {};

/// One entry of a menu, in menu order.
using MenuEntry = std::variant<MenuItemSettings, MenuSeparator>;

/// An activated menu item.
struct MenuEvent {
  std::string tray_id;
  std::string item_id;
};

enum class MouseButton { left, right, middle };

/// Something the pointer did on the tray icon.
struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  std::string tray_id;
  /// Pointer position in physical pixels.
  Position position;
  /// The icon's rectangle in physical pixels.
  Position rect_origin;
  Size rect_size;
  /// For clicks and double clicks.
  MouseButton button = MouseButton::left;
};

/// Everything a tray icon is created with.
struct TraySettings {
  std::string id;
  std::vector<MenuEntry> menu;
  std::string tooltip;
  std::optional<Icon> icon;
  /// Whether a left click opens the menu, as a right click does.
  bool menu_on_left_click = true;
  /// Called on the main thread for every activated item of this menu.
  std::function<void(App&, const MenuEvent&)> on_menu_event;
  /// Called on the main thread for every icon event.
  std::function<void(App&, const TrayIconEvent&)> on_icon_event;
};

}  // namespace quillon::framework
