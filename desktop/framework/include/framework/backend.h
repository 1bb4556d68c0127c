#pragma once
// The seam between the backend-neutral application core and one windowing
// backend (GTK with WebKitGTK, or the headless one for tests).
#include <optional>
#include <string>
#include <vector>

#include "framework/assets.h"
#include "framework/invoke.h"
#include "framework/tray.h"
#include "framework/window_settings.h"
#include "platform/result.h"

namespace quillon::framework {

/// What a backend reports to the core. Every call is made on the main thread.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  /// The loop has started; called once, before any posted work runs.
  virtual void on_loop_started() = 0;
  /// Work was posted to the main thread (see Backend::wake).
  virtual void on_main_queue() = 0;
  /// A close request for a window; true when the backend may destroy it.
  virtual bool on_close_requested(const std::string& label) = 0;
  /// A window was destroyed.
  virtual void on_window_destroyed(const std::string& label) = 0;
  /// A command call from a page, with the sink that carries its answer.
  virtual void on_invoke(InvokeMessage message, AnswerSink sink) = 0;
  virtual void on_menu_event(const MenuEvent& event) = 0;
  virtual void on_tray_icon_event(const TrayIconEvent& event) = 0;
};

/// Settings the backend needs before the first window.
struct BackendConfig {
  std::string identifier;
  std::string content_security_policy;
  /// Lives as long as the application.
  const AssetTable* assets = nullptr;
  std::optional<Icon> default_window_icon;
  /// Scripts put into the top frame of every application page, after the
  /// bridge and before the page's own scripts.
  std::vector<std::string> init_scripts;
  /// The title of the pages' script dialogs (alert, confirm, prompt).
  std::string product_name;
};

/// The window system behind the core. Apart from wake(), every call is
/// made on the main thread, the thread that calls run().
enum class WindowOp { show, hide, set_focus, minimize, unminimize, maximize, unmaximize,
                      toggle_maximize, start_dragging };
enum class WindowQuery { visible, maximized, minimized };

class Backend {
 public:
  virtual ~Backend() = default;
  /// Prepares the backend; called once while the application is built.
  virtual platform::Status start(BackendHost& host, const BackendConfig& config) = 0;
  /// Runs the loop on the calling thread until quit(); calls
  /// host.on_loop_started() first.
  virtual void run() = 0;
  /// Any thread: have host.on_main_queue() called soon on the main thread.
  virtual void wake() = 0;
  /// Ends the loop; run() returns.
  virtual void quit() = 0;

  virtual platform::Status create_window(const WindowSettings& settings) = 0;
  /// Destroys the window and then reports it destroyed.
  virtual void destroy_window(const std::string& label) = 0;
  virtual platform::Status window_op(const std::string& label, WindowOp op) = 0;
  virtual platform::Result<bool> window_query(const std::string& label, WindowQuery query) = 0;
  virtual platform::Status set_title(const std::string& label, const std::string& title) = 0;
  /// Runs script in the window's page without waiting for its result.
  virtual platform::Status eval(const std::string& label, const std::string& script) = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;

  /// Item ids are unique within the tray; the core checked them.
  virtual platform::Status create_tray(const TraySettings& settings) = 0;
  virtual platform::Status set_tray_tooltip(const std::string& tray_id, const std::string& text) = 0;
  virtual platform::Status set_menu_item_text(const std::string& tray_id, const std::string& item_id,
                                              const std::string& text) = 0;
};

}  // namespace quillon::framework
