#include "tray_menu.h"

#include <string_view>

namespace quillon::tray {

namespace {

using framework::MenuItemSettings;
using framework::MenuSeparator;

// Each step may fail; the next one still runs.
void show_and_focus(framework::Window& window) {
  (void)window.show();
  (void)window.set_focus();
}

}  // namespace

std::vector<framework::MenuEntry> menu_entries() {
  return {
      MenuItemSettings{"status", "⚡ Aurelix", false},
      MenuItemSettings{kTrafficItemId, "↑ 0 B/s  ↓ 0 B/s", false},
      MenuSeparator{},
      MenuItemSettings{"show", "🖥  Show Window", true},
      MenuItemSettings{"connect", "🔗 Connect VPN", true},
      MenuItemSettings{"disconnect", "⛔ Disconnect", true},
      MenuSeparator{},
      MenuItemSettings{"quit", "✕  Quit", true},
  };
}

framework::TraySettings tray_settings(const framework::App& app) {
  framework::TraySettings settings;
  settings.id = kTrayId;
  settings.menu = menu_entries();
  settings.tooltip = kInitialTooltip;
  settings.icon = app.context().default_window_icon;
  settings.menu_on_left_click = true;
  settings.on_menu_event = on_menu_event;
  settings.on_icon_event = on_icon_event;
  return settings;
}

platform::Status setup(framework::App& app) {
  auto created = app.create_tray(tray_settings(app));
  if (!created) return created.error();
  return {};
}

void on_menu_event(framework::App& app, const framework::MenuEvent& event) {
  const std::string_view id = event.item_id;
  if (id == "quit") {
    app.exit(0);
    return;
  }
  if (id != "show" && id != "connect" && id != "disconnect") return;
  auto window = app.get_window(kMainWindow);
  if (!window) return;
  if (id == "disconnect") {
    (void)window->eval("disconnectVPN()");
    return;
  }
  show_and_focus(*window);
  if (id == "connect") (void)window->eval("toggleVPN()");
}

void on_icon_event(framework::App& app, const framework::TrayIconEvent& event) {
  if (event.kind != framework::TrayIconEvent::Kind::double_click) return;
  if (auto window = app.get_window(kMainWindow)) show_and_focus(*window);
}

}  // namespace quillon::tray
