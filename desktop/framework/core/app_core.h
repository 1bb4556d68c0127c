#pragma once
// The application core: owns the backend, the window and tray registries,
// the main-thread queue and the routing of command calls. Internal to the
// framework; the program sees it through App and the handles.
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"

namespace quillon::framework {

namespace detail {
struct CallState {
  std::atomic<bool> answered{false};
  std::string command;
  std::shared_ptr<AppCore> core;
  AnswerSink sink;
};
}  // namespace detail

class AppCore : public BackendHost, public std::enable_shared_from_this<AppCore> {
 public:
  struct Hooks {
    InvokeHandler invoke;
    std::function<platform::Status(App&)> setup;
    std::function<void(Window&, WindowEvent&)> window_event;
  };

  AppCore(AppContext context, std::shared_ptr<Backend> backend,
          std::shared_ptr<StateRegistry> state, Hooks hooks);

  platform::Status start(std::vector<std::unique_ptr<Plugin>> plugins);
  platform::Result<int> run(std::function<void(App&, RunEvent&)> on_run_event);
  void request_exit(int code);

  App handle() { return App(shared_from_this()); }
  const AppContext& context() const { return context_; }
  StateRegistry& state() { return *state_; }

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }
  platform::Status post(std::function<void()> task);

  /// Runs `fn` on the main thread and hands back its result: inline on the
  /// main thread, else posted and waited for.
  template <class T>
  platform::Result<T> call_on_main(std::function<platform::Result<T>()> fn) {
    if (on_main_thread()) return fn();
    auto promise = std::make_shared<std::promise<platform::Result<T>>>();
    auto future = promise->get_future();
    // Only the task holds the promise, so a task dropped unrun breaks it.
    auto posted = post([promise = std::move(promise), fn = std::move(fn)] { promise->set_value(fn()); });
    if (!posted) return posted.error();
    try {
      return future.get();
    } catch (const std::future_error&) {
      // The queue was dropped when the loop ended, before the call ran.
      return platform::Error("event loop ended before the call ran");
    }
  }

  // Windows.
  bool has_window(const std::string& label) const;
  std::vector<std::string> window_labels() const;
  platform::Result<Window> create_window(WindowSettings settings);
  platform::Status window_op(const std::string& label, WindowOp op);
  platform::Result<bool> window_query(const std::string& label, WindowQuery query);
  platform::Status set_title(const std::string& label, std::string title);
  platform::Status close_window(const std::string& label);
  platform::Status eval(const std::string& label, std::string script);
  std::optional<Monitor> primary_monitor();

  // Tray.
  platform::Result<TrayIcon> create_tray(TraySettings settings);
  bool has_tray(const std::string& id) const;
  bool has_menu_item(const std::string& tray_id, const std::string& item_id) const;
  platform::Status set_tray_tooltip(const std::string& id, std::string text);
  platform::Status set_menu_item_text(const std::string& tray_id, const std::string& item_id,
                                      std::string text);

  // BackendHost.
  void on_loop_started() override;
  void on_main_queue() override;
  bool on_close_requested(const std::string& label) override;
  void on_window_destroyed(const std::string& label) override;
  void on_invoke(InvokeMessage message, AnswerSink sink) override;
  void on_menu_event(const MenuEvent& event) override;
  void on_tray_icon_event(const TrayIconEvent& event) override;

 private:
  enum class Loop { not_started, running, ended };
  struct TrayRecord {
    std::function<void(App&, const MenuEvent&)> on_menu_event;
    std::function<void(App&, const TrayIconEvent&)> on_icon_event;
    std::set<std::string> item_ids;
  };

  platform::Result<Window> create_window_now(WindowSettings settings);
  /// Runs `action` on the main thread if the window exists: inline there,
  /// else handed over without waiting.
  platform::Status act_on_window(const std::string& label, std::function<platform::Status()> action);
  template <class Event, class Handler>
  void deliver_tray_event(const Event& event, Handler TrayRecord::*handler);
  platform::Result<TrayIcon> create_tray_now(TraySettings settings);
  void route_plugin_call(Invocation& call);
  void fire_run_event(RunEvent& event);
  void fail_start_up(platform::Error error);

  AppContext context_;
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<StateRegistry> state_;
  Hooks hooks_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::map<std::string, Plugin*, std::less<>> plugins_by_name_;
  std::function<void(App&, RunEvent&)> on_run_event_;

  std::atomic<std::thread::id> main_thread_;
  mutable std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool wake_pending_ = false;
  Loop loop_ = Loop::not_started;

  mutable std::mutex registry_mutex_;
  std::map<std::string, WindowSettings, std::less<>> windows_;
  std::map<std::string, TrayRecord, std::less<>> trays_;

  int exit_code_ = 0;
  std::optional<platform::Error> start_up_error_;
};

/// Checks window settings and turns the page into a full application URL.
platform::Result<WindowSettings> normalize_window_settings(WindowSettings settings);

/// Checks tray settings: a non-empty id, and non-empty item ids that do not repeat.
platform::Status validate_tray_settings(const TraySettings& settings);

/// The built-in plugin "window": operations on the calling window.
std::unique_ptr<Plugin> make_window_plugin();
/// The built-in plugin "process": `exit` ends the program through the exit request.
std::unique_ptr<Plugin> make_process_plugin();

}  // namespace quillon::framework
