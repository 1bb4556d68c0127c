#pragma once
// Shared state of the GTK backend's files.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/gtk.h"

namespace quillon::framework {

struct GtkWindowRecord {
  GtkBackend::Impl* impl = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

struct GtkMenuItemRecord {
  GtkBackend::Impl* impl = nullptr;
  std::string tray_id;
  std::string item_id;
  GtkWidget* widget = nullptr;
};

struct GtkTrayRecord {
  GtkBackend::Impl* impl = nullptr;
  std::string id;
  bool menu_on_left_click = true;
  GObject* status_icon = nullptr;
  GtkWidget* menu = nullptr;
  /// A primary press waiting for the double-click time before it opens the
  /// menu: its timer (0: none) and a copy of the press.
  guint menu_timer = 0;
  GdkEvent* menu_press = nullptr;
  std::vector<std::unique_ptr<GtkMenuItemRecord>> items;
};

struct GtkBackend::Impl {
  BackendHost* host = nullptr;
  BackendConfig config;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<GtkWindowRecord>> windows;
  std::map<std::string, std::unique_ptr<GtkTrayRecord>> trays;

  GtkWindowRecord* find(const std::string& label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
};

/// Seconds between the web process's measurements of its own memory.
inline constexpr double kMemoryPollSeconds = 120;
/// Creates the web context that serves the asset table under quillon://app.
WebKitWebContext* make_web_context(GtkBackend::Impl& impl);
/// Creates a web view for `record`: the bridge, the plugins' scripts, the
/// navigation lock, and the window's developer tools and file drops.
WebKitWebView* make_web_view(GtkBackend::Impl& impl, GtkWindowRecord& record, const WindowSettings& window);
/// Whether the display's GL is drawn by the CPU (asked once, then kept).
bool display_gl_is_software();
/// The bridge's two scripts: the page-side object and its isolated-world relay.
const char* bridge_page_script();
const char* bridge_relay_script();
/// An RGBA icon as a pixbuf (caller owns it), or null.
GdkPixbuf* pixbuf_of(const Icon& icon);

}  // namespace quillon::framework
