#pragma once
// A backend without a window system: windows are records, evaluated scripts
// are kept, and tests inject the page's calls and the user's events. Its
// loop runs on whichever thread calls App::run, usually one a test starts.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/backend.h"

namespace quillon::framework {

class HeadlessBackend : public Backend {
 public:
  /// What a window looks like from the outside.
  struct WindowRecord {
    WindowSettings settings;
    std::string title;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    int drags = 0;
    /// Every script evaluated in the page, in order.
    std::vector<std::string> scripts;
  };
  /// What a tray icon looks like from the outside.
  struct TrayRecord {
    std::string tooltip;
    std::vector<MenuEntry> menu;
    bool has_icon = false;
    /// Tooltip and menu-item text changes made since the icon was created.
    int text_changes = 0;
  };
  /// An injected call: its answer, and how often an answer reached the page.
  struct Call {
    std::future<Answer> answer;
    std::shared_ptr<std::atomic<int>> deliveries;
  };

  // Backend.
  platform::Status start(BackendHost& host, const BackendConfig& config) override;
  void run() override;
  void wake() override;
  void quit() override;
  platform::Status create_window(const WindowSettings& settings) override;
  void destroy_window(const std::string& label) override;
  platform::Status window_op(const std::string& label, WindowOp op) override;
  platform::Result<bool> window_query(const std::string& label, WindowQuery query) override;
  platform::Status set_title(const std::string& label, const std::string& title) override;
  platform::Status eval(const std::string& label, const std::string& script) override;
  std::optional<Monitor> primary_monitor() override;
  platform::Status create_tray(const TraySettings& settings) override;
  platform::Status set_tray_tooltip(const std::string& tray_id, const std::string& text) override;
  platform::Status set_menu_item_text(const std::string& tray_id, const std::string& item_id,
                                      const std::string& text) override;

  // Driving, from a thread other than the loop's. Each waits until the loop
  // has handled it, except invoke, whose answer may come later.

  /// A page call from window `label` at `origin`.
  Call invoke(const std::string& label, const std::string& origin, const std::string& command,
              nlohmann::json args = nlohmann::json::object());
  /// The user's close request; true when the window was destroyed.
  bool request_close(const std::string& label);
  void activate_menu_item(const std::string& tray_id, const std::string& item_id);
  void tray_icon_event(const TrayIconEvent& event);
  /// Waits until the loop has started and has run all work posted before
  /// (or has ended).
  void wait_idle();
  void set_primary_monitor(std::optional<Monitor> monitor);
  /// Makes the next create_window fail with `error`.
  void fail_next_window(std::string error);

  // Inspecting, from any thread.
  std::optional<WindowRecord> window(const std::string& label) const;
  std::optional<TrayRecord> tray(const std::string& id) const;
  BackendConfig config() const;

 private:
  void on_loop(std::function<void()> task);
  template <class T>
  std::optional<T> on_loop_and_wait(std::function<T()> task);

  BackendHost* host_ = nullptr;
  BackendConfig config_;

  std::mutex loop_mutex_;
  std::condition_variable loop_cv_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;

  mutable std::mutex records_mutex_;
  std::map<std::string, WindowRecord> windows_;
  std::map<std::string, TrayRecord> trays_;
  std::optional<Monitor> monitor_ = Monitor{1920, 1080, 1};
  std::optional<std::string> next_window_error_;
};

}  // namespace quillon::framework
