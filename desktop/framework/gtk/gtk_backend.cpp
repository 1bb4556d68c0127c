/*
 * Implements the backend on GTK and WebKitGTK. Each window is a toplevel GtkWindow holding one web
 * view, tracked in Impl::windows by label through a heap-held GtkWindowRecord. start must run
 * first: it records the host, opens the display and builds the web context. run reports the loop
 * start to the host and enters the GTK main loop, while wake posts idle callbacks that hand
 * control to the host's main queue. Every per-window call looks its record up by label and answers
 * "not found" when it is gone.
 */
#include <cmath>
#include <cstdio>

#include "gtk_internal.h"

namespace quillon::framework {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

Error not_found(const std::string& label) { return Error("window `" + label + "` not found"); }

// Rounds to the nearest pixel, halves away from zero: 799.5 becomes 800.
int pixels(double logical) { return static_cast<int>(std::lround(logical)); }

gboolean on_delete_event(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* record = static_cast<GtkWindowRecord*>(data);
  // The host decides whether a close request really closes the window.
  if (record->impl->host->on_close_requested(record->label)) gtk_widget_destroy(window);
  return TRUE;  // the window is destroyed by us or not at all
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* record = static_cast<GtkWindowRecord*>(data);
  auto* impl = record->impl;
  // Copied because the erase below frees the record that holds the label.
  std::string label = record->label;
  // A message still on its way must not find the record gone.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(record->view), record);
  impl->windows.erase(label);  // `record` is gone from here on
  impl->host->on_window_destroyed(label);
}

gboolean on_loop_started(gpointer data) {
  static_cast<GtkBackend::Impl*>(data)->host->on_loop_started();
  return G_SOURCE_REMOVE;
}

gboolean on_wake(gpointer data) {
  // Each wake call posts one callback, so the host's queue runs once per call.
  static_cast<GtkBackend::Impl*>(data)->host->on_main_queue();
  return G_SOURCE_REMOVE;
}

}  // namespace

GdkPixbuf* pixbuf_of(const Icon& icon) {
  // Empty images and buffers that are not four bytes per pixel give null, which callers treat as
  // no icon.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return nullptr;
  }
  // The pixbuf holds its own reference to the bytes, so this one is dropped at once.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  // The rowstride is width times four, so rows are packed with no padding.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

GtkBackend::GtkBackend() : impl_(std::make_unique<Impl>()) {}

// The windows and the web context live until the process ends: the
// program ends right after its loop, and tearing web views down on the way
// out only adds work.
GtkBackend::~GtkBackend() = default;

Status GtkBackend::start(BackendHost& host, const BackendConfig& config) {
  impl_->host = &host;
  impl_->config = config;
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open display");
  if (!config.identifier.empty()) g_set_prgname(config.identifier.c_str());
  // Made last because the web context reads the config stored above.
  impl_->context = make_web_context(*impl_);
  return {};
}

void GtkBackend::run() {
  // Higher than the wake-ups posted before the loop, so ready comes first.
  g_idle_add_full(G_PRIORITY_HIGH, on_loop_started, impl_.get(), nullptr);
  gtk_main();
}

// Default priority is below the start callback's high priority, so wakes posted before run still
// follow the loop-started report.
void GtkBackend::wake() { g_idle_add_full(G_PRIORITY_DEFAULT, on_wake, impl_.get(), nullptr); }

void GtkBackend::quit() { gtk_main_quit(); }

Status GtkBackend::create_window(const WindowSettings& s) {
  auto record = std::make_unique<GtkWindowRecord>();
  record->impl = impl_.get();
  record->label = s.label;
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = GTK_WINDOW(widget);
  record->window = widget;
  gtk_window_set_title(window, s.title.c_str());
  gtk_window_set_default_size(window, pixels(s.size.width), pixels(s.size.height));
  gtk_window_set_resizable(window, s.resizable);
  if (s.min_size) {
    GdkGeometry hints{};
    hints.min_width = pixels(s.min_size->width);
    hints.min_height = pixels(s.min_size->height);
    // Only a minimum is hinted, never a maximum.
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(window, s.decorations);
  gtk_window_set_keep_above(window, s.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, s.skip_taskbar);
  // skip_taskbar hides the window from the pager as well.
  gtk_window_set_skip_pager_hint(window, s.skip_taskbar);
  gtk_window_set_focus_on_map(window, s.focused);
  if (s.position) {
    // An explicit position wins over centering. With neither, placement is left to the window
    // manager.
    gtk_window_move(window, pixels(s.position->x), pixels(s.position->y));
  } else if (s.center) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  if (s.background_color && !s.transparent) {
    // The window under its web view, for the frames before the view draws.
    char css[64];
    // Only the low 24 bits are printed as RRGGBB: 0x80ff8800 gives #ff8800.
    std::snprintf(css, sizeof css, "window { background-color: #%06x; }", *s.background_color & 0xffffffu);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }
  if (s.transparent) {
    // Without an RGBA visual, the window keeps its default visual.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
      gtk_widget_set_visual(widget, visual);
    }
    gtk_widget_set_app_paintable(widget, TRUE);
  }
  if (impl_->config.default_window_icon) {
    if (GdkPixbuf* icon = pixbuf_of(*impl_->config.default_window_icon)) {
      gtk_window_set_icon(window, icon);
      g_object_unref(icon);
    }
  }
  gtk_window_set_deletable(window, s.closable);
  // Setting the window-manager functions needs the native window, hence the realize. It is done
  // only when one of these three is off.
  if (!(s.maximizable && s.minimizable && s.closable)) {
    // The window manager offers only the functions the settings allow.
    gtk_widget_realize(widget);
    // Moving is always allowed. Each other function is added only when its setting allows it.
    int functions = GDK_FUNC_MOVE;
    if (s.resizable) functions |= GDK_FUNC_RESIZE;
    if (s.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (s.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (s.closable) functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
  }
  // The record's address is handed to the view's message handler and to the signals below. It
  // stays valid after the move into the map because the record lives on the heap.
  record->view = make_web_view(*impl_, *record, s);
  auto* view_widget = GTK_WIDGET(record->view);
  // A window that cannot be resized takes its size from its content.
  if (!s.resizable) gtk_widget_set_size_request(view_widget, pixels(s.size.width), pixels(s.size.height));
  gtk_container_add(GTK_CONTAINER(widget), view_widget);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_event), record.get());
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), record.get());
  webkit_web_view_load_uri(record->view, s.url.c_str());
  // The view is shown even in a hidden window, so showing the window later shows the page.
  gtk_widget_show(view_widget);
  if (s.visible) gtk_widget_show(widget);
  impl_->windows[s.label] = std::move(record);
  return {};
}

void GtkBackend::destroy_window(const std::string& label) {
  // An unknown label does nothing. Otherwise the destroy signal runs on_destroy, which drops the
  // record.
  if (auto* record = impl_->find(label)) gtk_widget_destroy(record->window);
}

Status GtkBackend::window_op(const std::string& label, WindowOp op) {
  auto* record = impl_->find(label);
  if (!record) return not_found(label);
  auto* window = GTK_WINDOW(record->window);
  switch (op) {
    case WindowOp::show: gtk_widget_show(record->window); break;
    case WindowOp::hide: gtk_widget_hide(record->window); break;
    case WindowOp::set_focus: gtk_window_present(window); break;
    case WindowOp::minimize: gtk_window_iconify(window); break;
    case WindowOp::unminimize: gtk_window_deiconify(window); break;
    case WindowOp::maximize: gtk_window_maximize(window); break;
    case WindowOp::unmaximize: gtk_window_unmaximize(window); break;
    case WindowOp::toggle_maximize:
      // Reads the current state and does the opposite.
      gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
      break;
    case WindowOp::start_dragging: {
      // The page's mouse-down has already been delivered by the time its
      // call arrives, so the drag starts from where the pointer is now.
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(record->window));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      // Without a pointer device the call fails instead of starting a drag from a guessed point.
      if (!pointer) return Error("no pointer to drag with");
      int x = 0, y = 0;
      // Screen coordinates of the pointer, as begin_move_drag expects.
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
      break;
    }
  }
  return {};
}

Result<bool> GtkBackend::window_query(const std::string& label, WindowQuery query) {
  auto* record = impl_->find(label);
  if (!record) return not_found(label);
  switch (query) {
    case WindowQuery::visible: return static_cast<bool>(gtk_widget_get_visible(record->window));
    case WindowQuery::maximized: return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(record->window)));
    case WindowQuery::minimized: {
      GdkWindow* native = gtk_widget_get_window(record->window);
      // A window that was never realized has no native window and counts as not minimized.
      return native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
  }
  // Reached only by a value outside the enum's named cases.
  return Error("unknown window query");
}

Status GtkBackend::set_title(const std::string& label, const std::string& title) {
  auto* record = impl_->find(label);
  if (!record) return not_found(label);
  gtk_window_set_title(GTK_WINDOW(record->window), title.c_str());
  return {};
}

Status GtkBackend::eval(const std::string& label, const std::string& script) {
  auto* record = impl_->find(label);
  if (!record) return not_found(label);
  // No result callback is given, so the script's outcome and errors are never reported; success
  // only means the window exists.
  webkit_web_view_evaluate_javascript(record->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return {};
}

std::optional<Monitor> GtkBackend::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Without a primary monitor, the first monitor is used.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  double scale = gdk_monitor_get_scale_factor(monitor);
  // Geometry is in logical pixels, and multiplying by the scale gives physical ones: 1920 by 1080
  // at scale 2 reports 3840 by 2160.
  return Monitor{area.width * scale, area.height * scale, scale};
}

GtkWidget* GtkBackend::native_window(const std::string& label) const {
  auto* record = impl_->find(label);
  // Null when no window has this label.
  return record ? record->window : nullptr;
}

WebKitWebView* GtkBackend::native_web_view(const std::string& label) const {
  auto* record = impl_->find(label);
  return record ? record->view : nullptr;
}

}  // namespace quillon::framework
