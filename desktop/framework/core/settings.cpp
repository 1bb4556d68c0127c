/*
 * Checks window and tray-icon settings before they reach a backend, turning the first broken field
 * into an error that names the window or item. normalize_window_settings checks label, size,
 * minimum size and position in turn, then ties the url to the application origin, rewriting a bare
 * path into an application page address. validate_tray_settings checks the tray id, the menu item
 * ids and the icon's pixel buffer.
 */
#include <cctype>
#include <cmath>
#include <set>

#include "app_core.h"
#include "framework/origin.h"

namespace quillon::framework {

using platform::Error;

namespace {

// Only characters std::isalnum accepts plus '-', '_', '/' and ':' pass, so "main/prefs:2" is valid
// and "my window" fails on its space.
bool valid_label(const std::string& label) {
  if (label.empty()) return false;
  for (unsigned char c : label) {
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '/' && c != ':') return false;
  }
  return true;
}

// NaN and infinities fail isfinite, and zero fails the comparison.
bool positive(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

platform::Result<WindowSettings> normalize_window_settings(WindowSettings settings) {
  if (!valid_label(settings.label)) {
    return Error("invalid window label `" + settings.label + "`: use letters, digits, '-', '_', '/' or ':'");
  }
  if (!positive(settings.size.width) || !positive(settings.size.height)) {
    return Error("window `" + settings.label + "` needs a positive size");
  }
  // Unlike the window size, a minimum size of zero is accepted.
  if (settings.min_size && (!std::isfinite(settings.min_size->width) || !std::isfinite(settings.min_size->height) ||
                            settings.min_size->width < 0 || settings.min_size->height < 0)) {
    return Error("window `" + settings.label + "` has an invalid minimum size");
  }
  if (settings.position && (!std::isfinite(settings.position->x) || !std::isfinite(settings.position->y))) {
    return Error("window `" + settings.label + "` has an invalid position");
  }
  // The main frame may only ever show application pages, so a window can
  // only be opened on one.
  const std::string& url = settings.url;
  auto scheme_end = url.find(':');
  bool has_scheme = scheme_end != std::string::npos && url.find('/') > scheme_end;
  if (has_scheme) {
    if (origin_of(url) != kAppOrigin) return Error("window url must be an application page: " + url);
  } else {
    settings.url = app_url(url);
  }
  return settings;
}

platform::Status validate_tray_settings(const TraySettings& settings) {
  if (settings.id.empty()) return Error("tray icon needs an id");
  // Separators carry no id and are skipped, and an id already in the set fails.
  std::set<std::string> ids;
  for (const auto& entry : settings.menu) {
    const auto* item = std::get_if<MenuItemSettings>(&entry);
    if (!item) continue;
    if (item->id.empty()) return Error("menu item `" + item->text + "` needs an id");
    if (!ids.insert(item->id).second) return Error("menu item id `" + item->id + "` repeats");
  }
  // Four bytes per pixel: a 16 by 16 icon needs exactly 1024 bytes.
  if (settings.icon && settings.icon->rgba.size() != std::size_t{settings.icon->width} * settings.icon->height * 4) {
    return Error("tray icon image size does not match its width and height");
  }
  return {};
}

}  // namespace quillon::framework
