/*
 * Runs a single-threaded task loop on whichever thread calls run(), and keeps windows and trays as
 * plain records in maps so tests can inspect them. loop_mutex_ guards the task queue and quit_;
 * records_mutex_ guards windows_, trays_, monitor_ and next_window_error_. Driver methods such as
 * invoke, request_close and wait_idle post work onto the loop, and most of them block until it has
 * run. When the loop ends, tasks that never ran are destroyed, which breaks their promises and
 * releases any waiting callers.
 */
#include "framework/headless.h"

namespace quillon::framework {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {
Error not_found(const std::string& label) { return Error("window `" + label + "` not found"); }
}  // namespace

// start() must come before run() and before any posted task, since both dereference host_.
Status HeadlessBackend::start(BackendHost& host, const BackendConfig& config) {
  host_ = &host;
  config_ = config;
  return {};
}

// Each task runs with the lock released, so a task can post more work or call quit() without
// deadlocking; quit_ is only checked between tasks.
void HeadlessBackend::run() {
  host_->on_loop_started();
  std::unique_lock lock(loop_mutex_);
  while (!quit_) {
    if (tasks_.empty()) {
      loop_cv_.wait(lock);
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
  // Dropping what never ran releases every driver waiting for it.
  auto dropped = std::move(tasks_);
  // Destroying the leftover tasks breaks their promises and wakes waiting threads; this happens
  // after unlocking, so those threads never contend for loop_mutex_ here.
  lock.unlock();
  dropped.clear();
}

void HeadlessBackend::on_loop(std::function<void()> task) {
  {
    std::lock_guard lock(loop_mutex_);
    // After quit the task is destroyed on return without running, so an on_loop_and_wait caller
    // sees a broken promise instead of hanging.
    if (quit_) return;
    tasks_.push_back(std::move(task));
  }
  loop_cv_.notify_all();
}

template <class T>
std::optional<T> HeadlessBackend::on_loop_and_wait(std::function<T()> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // Only the task holds the promise, so a task dropped unrun breaks it.
  on_loop([promise = std::move(promise), task = std::move(task)] { promise->set_value(task()); });
  // get() throws future_error when the lambda holding the promise was destroyed unrun, either at
  // shutdown or in on_loop after quit.
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the loop ended first
  }
}

void HeadlessBackend::wake() {
  on_loop([this] { host_->on_main_queue(); });
}

void HeadlessBackend::quit() {
  std::lock_guard lock(loop_mutex_);
  quit_ = true;
}

Status HeadlessBackend::create_window(const WindowSettings& settings) {
  std::lock_guard lock(records_mutex_);
  // A failure armed by fail_next_window applies once: it is consumed here and no record is made.
  if (next_window_error_) {
    auto error = std::move(*next_window_error_);
    next_window_error_.reset();
    return Error(error);
  }
  WindowRecord record;
  record.settings = settings;
  record.title = settings.title;
  record.visible = settings.visible;
  // Focus needs visibility, so visible=false with focused=true records focused=false.
  record.focused = settings.visible && settings.focused;
  // Creating a label that already exists replaces the old record with a fresh one.
  windows_[settings.label] = std::move(record);
  return {};
}

void HeadlessBackend::destroy_window(const std::string& label) {
  {
    std::lock_guard lock(records_mutex_);
    // The host hears about the destruction only if a record existed, and only after the lock is
    // released, so the host may call back in.
    if (windows_.erase(label) == 0) return;
  }
  host_->on_window_destroyed(label);
}

Status HeadlessBackend::window_op(const std::string& label, WindowOp op) {
  std::lock_guard lock(records_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return not_found(label);
  auto& w = it->second;
  // Hide and minimize drop focus; set_focus also shows and unminimizes the window; start_dragging
  // only counts calls.
  switch (op) {
    case WindowOp::show: w.visible = true; break;
    case WindowOp::hide: w.visible = false; w.focused = false; break;
    case WindowOp::set_focus: w.visible = true; w.minimized = false; w.focused = true; break;
    case WindowOp::minimize: w.minimized = true; w.focused = false; break;
    case WindowOp::unminimize: w.minimized = false; break;
    case WindowOp::maximize: w.maximized = true; break;
    case WindowOp::unmaximize: w.maximized = false; break;
    case WindowOp::toggle_maximize: w.maximized = !w.maximized; break;
    case WindowOp::start_dragging: ++w.drags; break;
  }
  return {};
}

Result<bool> HeadlessBackend::window_query(const std::string& label, WindowQuery query) {
  std::lock_guard lock(records_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return not_found(label);
  switch (query) {
    case WindowQuery::visible: return it->second.visible;
    case WindowQuery::maximized: return it->second.maximized;
    case WindowQuery::minimized: return it->second.minimized;
  }
  // Reached only for a value outside the declared enumerators.
  return Error("unknown query");
}

Status HeadlessBackend::set_title(const std::string& label, const std::string& title) {
  std::lock_guard lock(records_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return not_found(label);
  it->second.title = title;
  return {};
}

Status HeadlessBackend::eval(const std::string& label, const std::string& script) {
  std::lock_guard lock(records_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return not_found(label);
  it->second.scripts.push_back(script);
  return {};
}

std::optional<Monitor> HeadlessBackend::primary_monitor() {
  std::lock_guard lock(records_mutex_);
  return monitor_;
}

Status HeadlessBackend::create_tray(const TraySettings& settings) {
  std::lock_guard lock(records_mutex_);
  // Only whether an icon was given is kept; an existing tray with this id is replaced.
  trays_[settings.id] = TrayRecord{settings.tooltip, settings.menu, settings.icon.has_value()};
  return {};
}

Status HeadlessBackend::set_tray_tooltip(const std::string& tray_id, const std::string& text) {
  std::lock_guard lock(records_mutex_);
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return Error("tray icon `" + tray_id + "` not found");
  it->second.tooltip = text;
  ++it->second.text_changes;
  return {};
}

Status HeadlessBackend::set_menu_item_text(const std::string& tray_id, const std::string& item_id,
                                           const std::string& text) {
  std::lock_guard lock(records_mutex_);
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return Error("tray icon `" + tray_id + "` not found");
  // Non-item menu entries are skipped, and only the first item with a matching id changes.
  for (auto& entry : it->second.menu) {
    if (auto* item = std::get_if<MenuItemSettings>(&entry); item && item->id == item_id) {
      item->text = text;
      ++it->second.text_changes;
      return {};
    }
  }
  return Error("menu item `" + item_id + "` not found");
}

HeadlessBackend::Call HeadlessBackend::invoke(const std::string& label, const std::string& origin,
                                             const std::string& command, nlohmann::json args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  // Counts every answer delivered; only the first fulfils the promise. A sink called twice leaves
  // the count at 2 with one value set, and the Call exposes that count.
  auto deliveries = std::make_shared<std::atomic<int>>(0);
  Call call{promise->get_future(), deliveries};
  InvokeMessage message{command, std::move(args), label, origin};
  on_loop([this, message = std::move(message), promise, deliveries]() mutable {
    host_->on_invoke(std::move(message), [promise, deliveries](Answer answer) {
      if (deliveries->fetch_add(1) == 0) promise->set_value(std::move(answer));
    });
  });
  return call;
}

bool HeadlessBackend::request_close(const std::string& label) {
  // The lookup and the close run on the loop; the lock is dropped before destroy_window, which
  // locks records_mutex_ again. If the loop has ended, the result is false.
  return on_loop_and_wait<bool>([this, label] {
    {
      std::lock_guard lock(records_mutex_);
      if (!windows_.count(label)) return false;
    }
    if (!host_->on_close_requested(label)) return false;
    destroy_window(label);
    return true;
  }).value_or(false);
}

void HeadlessBackend::activate_menu_item(const std::string& tray_id, const std::string& item_id) {
  // Blocks until the host has handled the event; the bool only serves the waiting helper.
  on_loop_and_wait<bool>([this, tray_id, item_id] {
    host_->on_menu_event(MenuEvent{tray_id, item_id});
    return true;
  });
}

void HeadlessBackend::tray_icon_event(const TrayIconEvent& event) {
  on_loop_and_wait<bool>([this, event] {
    host_->on_tray_icon_event(event);
    return true;
  });
}

void HeadlessBackend::wait_idle() {
  // Work posted to the core reaches this loop through wake(), in order, so
  // one round trip after it has seen everything posted before.
  on_loop_and_wait<bool>([] { return true; });
  // Anything queued while tasks ahead of the first marker were running, such as a wake() they
  // caused, lands before this second marker and so has run once it returns.
  on_loop_and_wait<bool>([] { return true; });
}

void HeadlessBackend::set_primary_monitor(std::optional<Monitor> monitor) {
  std::lock_guard lock(records_mutex_);
  monitor_ = monitor;
}

void HeadlessBackend::fail_next_window(std::string error) {
  std::lock_guard lock(records_mutex_);
  next_window_error_ = std::move(error);
}

// Returns a copy, so callers can read it after the lock is released.
std::optional<HeadlessBackend::WindowRecord> HeadlessBackend::window(const std::string& label) const {
  std::lock_guard lock(records_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<HeadlessBackend::TrayRecord> HeadlessBackend::tray(const std::string& id) const {
  std::lock_guard lock(records_mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

BackendConfig HeadlessBackend::config() const { return config_; }

}  // namespace quillon::framework
