#pragma once
// The application: its windows, tray, managed state, plugins, command channel
// and event loop, on top of one backend.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/backend.h"
#include "framework/context.h"
#include "framework/events.h"
#include "framework/invoke.h"
#include "framework/managed_state.h"
#include "framework/plugin.h"
#include "framework/tray.h"
#include "framework/window_settings.h"
#include "platform/result.h"

namespace quillon::framework {

class AppCore;

/// A handle to one window. Cheap to copy; usable from any thread. Operations
/// called off the main thread are handed to it without waiting and answer
/// success once handed over; queries wait for the main thread's answer.
class Window {
 public:
  Window(std::shared_ptr<AppCore> core, std::string label);

  const std::string& label() const { return label_; }

  platform::Status show();
  platform::Status hide();
  /// Brings the window to the front and gives it the keyboard focus.
  platform::Status set_focus();
  platform::Status minimize();
  platform::Status unminimize();
  platform::Status maximize();
  platform::Status unmaximize();
  platform::Status toggle_maximize();
  /// Starts moving the window with the pointer (frameless title bars).
  platform::Status start_dragging();
  platform::Status set_title(std::string title);
  /// Asks to close the window, as the user's close would: the window-event
  /// hook may refuse.
  platform::Status close();

  platform::Result<bool> is_visible() const;
  platform::Result<bool> is_maximized() const;
  platform::Result<bool> is_minimized() const;

  /// Runs script in the window's page; never waits for its result.
  platform::Status eval(std::string script);

 private:
  platform::Status op(WindowOp op);
  platform::Result<bool> query(WindowQuery query) const;

  std::shared_ptr<AppCore> core_;
  std::string label_;
};

/// A handle to a tray icon. Cheap to copy; usable from any thread.
class TrayIcon {
 public:
  TrayIcon(std::shared_ptr<AppCore> core, std::string id);
  const std::string& id() const { return id_; }
  /// Sets the tooltip; off the main thread it waits until it is done.
  platform::Status set_tooltip(std::string text);

 private:
  std::shared_ptr<AppCore> core_;
  std::string id_;
};

/// A handle to one item of a tray menu. Cheap to copy; usable from any thread.
class MenuItem {
 public:
  MenuItem(std::shared_ptr<AppCore> core, std::string tray_id, std::string id);
  const std::string& id() const { return id_; }
  /// Sets the item's text; off the main thread it waits until it is done.
  platform::Status set_text(std::string text);

 private:
  std::shared_ptr<AppCore> core_;
  std::string tray_id_;
  std::string id_;
};

/// The application handle. Cheap to copy (all copies are the same
/// application); usable from any thread.
class App {
 public:
  explicit App(std::shared_ptr<AppCore> core);

  const AppContext& context() const;

  /// The window with this label, if it exists.
  std::optional<Window> get_window(std::string_view label) const;
  /// Labels of the existing windows.
  std::vector<std::string> window_labels() const;
  /// Creates a window; off the main thread it waits for the main thread.
  platform::Result<Window> create_window(WindowSettings settings);

  /// Creates a tray icon with its menu; off the main thread it waits.
  platform::Result<TrayIcon> create_tray(TraySettings settings);
  std::optional<TrayIcon> get_tray(std::string_view id) const;
  std::optional<MenuItem> get_menu_item(std::string_view tray_id, std::string_view item_id) const;

  /// The primary monitor, when the window system reports one.
  std::optional<Monitor> primary_monitor() const;

  /// Registers the state of type T; false when a T is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    return state().manage(std::move(object));
  }
  /// The registered T, or null.
  template <class T>
  std::shared_ptr<T> state_of() const {
    return state().get<T>();
  }

  /// Runs `task` on the main thread soon; an error once the loop has ended.
  platform::Status run_on_main_thread(std::function<void()> task);
  /// Runs `task` on the main thread and waits for it (inline when called on
  /// the main thread); an error when the loop ended before it ran.
  platform::Status run_on_main_thread_and_wait(std::function<void()> task);
  /// Whether the calling thread is the one running the event loop.
  bool on_main_thread() const;

  /// Asks the loop to end with `code`; from any thread. The run-event hook
  /// sees exit_requested (and may prevent it), then exit.
  void exit(int code);

  /// Runs the event loop on the calling thread until an exit request ends
  /// it, then delivers the exit event; answers the exit code, or the error
  /// that stopped start-up ("Failed to setup app: ...").
  platform::Result<int> run(std::function<void(App&, RunEvent&)> on_run_event = {});

 private:
  StateRegistry& state() const;
  std::shared_ptr<AppCore> core_;
};

/// Assembles an application before it runs.
class Builder {
 public:
  Builder();

  /// Registers managed state; false when a T is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    return state_->manage(std::move(object));
  }
  /// Adds a plugin; plugins are initialised in the order added.
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  /// The handler for calls whose name does not begin with "plugin:".
  Builder& invoke_handler(InvokeHandler handler);
  /// Runs once when the loop is ready, after the configured windows exist;
  /// an error stops start-up.
  Builder& setup(std::function<platform::Status(App&)> hook);
  /// Called for every event of every window.
  Builder& on_window_event(std::function<void(Window&, WindowEvent&)> hook);

  /// Builds the application on `backend`; the calling thread is the main
  /// thread until run() is called. Fails when the backend cannot start, a
  /// plugin name repeats or a plugin's init fails.
  platform::Result<App> build(AppContext context, std::shared_ptr<Backend> backend);

 private:
  std::shared_ptr<StateRegistry> state_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  InvokeHandler invoke_handler_;
  std::function<platform::Status(App&)> setup_;
  std::function<void(Window&, WindowEvent&)> window_event_;
};

}  // namespace quillon::framework
