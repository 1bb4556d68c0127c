/*
 * App, Window, TrayIcon and MenuItem are light handles that hold a shared pointer to AppCore plus
 * a label or id, and each call is forwarded to the core. The core checks on every call that the
 * window, tray or item still exists, so a handle that outlives its object gets a not-found error
 * rather than acting on a stale one. Builder gathers plugins and hooks, and build moves them into
 * a new core, starts it and wraps it in an App.
 */
#include "app_core.h"

namespace quillon::framework {

using platform::Error;
using platform::Result;
using platform::Status;

Window::Window(std::shared_ptr<AppCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

Status Window::op(WindowOp op) { return core_->window_op(label_, op); }
Result<bool> Window::query(WindowQuery query) const { return core_->window_query(label_, query); }

Status Window::show() { return op(WindowOp::show); }
Status Window::hide() { return op(WindowOp::hide); }
Status Window::set_focus() { return op(WindowOp::set_focus); }
Status Window::minimize() { return op(WindowOp::minimize); }
Status Window::unminimize() { return op(WindowOp::unminimize); }
Status Window::maximize() { return op(WindowOp::maximize); }
Status Window::unmaximize() { return op(WindowOp::unmaximize); }
Status Window::toggle_maximize() { return op(WindowOp::toggle_maximize); }
Status Window::start_dragging() { return op(WindowOp::start_dragging); }
Status Window::set_title(std::string title) { return core_->set_title(label_, std::move(title)); }
Status Window::close() { return core_->close_window(label_); }
Result<bool> Window::is_visible() const { return query(WindowQuery::visible); }
Result<bool> Window::is_maximized() const { return query(WindowQuery::maximized); }
Result<bool> Window::is_minimized() const { return query(WindowQuery::minimized); }
Status Window::eval(std::string script) { return core_->eval(label_, std::move(script)); }

TrayIcon::TrayIcon(std::shared_ptr<AppCore> core, std::string id) : core_(std::move(core)), id_(std::move(id)) {}
Status TrayIcon::set_tooltip(std::string text) { return core_->set_tray_tooltip(id_, std::move(text)); }

MenuItem::MenuItem(std::shared_ptr<AppCore> core, std::string tray_id, std::string id)
    : core_(std::move(core)), tray_id_(std::move(tray_id)), id_(std::move(id)) {}
Status MenuItem::set_text(std::string text) { return core_->set_menu_item_text(tray_id_, id_, std::move(text)); }

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

const AppContext& App::context() const { return core_->context(); }

std::optional<Window> App::get_window(std::string_view label) const {
  std::string key(label);
  // Existence is checked only now; every later call through the Window checks it again.
  if (!core_->has_window(key)) return std::nullopt;
  return Window(core_, std::move(key));
}

std::vector<std::string> App::window_labels() const { return core_->window_labels(); }

Result<Window> App::create_window(WindowSettings settings) { return core_->create_window(std::move(settings)); }

Result<TrayIcon> App::create_tray(TraySettings settings) { return core_->create_tray(std::move(settings)); }

std::optional<TrayIcon> App::get_tray(std::string_view id) const {
  std::string key(id);
  if (!core_->has_tray(key)) return std::nullopt;
  return TrayIcon(core_, std::move(key));
}

std::optional<MenuItem> App::get_menu_item(std::string_view tray_id, std::string_view item_id) const {
  std::string tray(tray_id), item(item_id);
  if (!core_->has_menu_item(tray, item)) return std::nullopt;
  return MenuItem(core_, std::move(tray), std::move(item));
}

std::optional<Monitor> App::primary_monitor() const { return core_->primary_monitor(); }

// post has no check for the loop thread, so even on the loop thread the task is queued and runs in
// a later batch. It fails once the loop has ended.
Status App::run_on_main_thread(std::function<void()> task) { return core_->post(std::move(task)); }

Status App::run_on_main_thread_and_wait(std::function<void()> task) {
  // On the loop thread the task runs inline; elsewhere the caller blocks until the task has run,
  // or gets an error if the loop ends first.
  return core_->call_on_main<void>([task = std::move(task)]() -> Status {
    task();
    return {};
  });
}

bool App::on_main_thread() const { return core_->on_main_thread(); }

// Asynchronous: the exit is only requested here, and the exit_requested handler can still prevent
// it.
void App::exit(int code) { core_->request_exit(code); }

Result<int> App::run(std::function<void(App&, RunEvent&)> on_run_event) { return core_->run(std::move(on_run_event)); }

StateRegistry& App::state() const { return core_->state(); }

// The state registry is created by the builder and shared with the core it builds.
Builder::Builder() : state_(std::make_shared<StateRegistry>()) {}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(std::function<Status(App&)> hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(std::function<void(Window&, WindowEvent&)> hook) {
  window_event_ = std::move(hook);
  return *this;
}

Result<App> Builder::build(AppContext context, std::shared_ptr<Backend> backend) {
  if (!backend) return Error("no backend");
  // The hooks and plugins are moved into the core, so a second build on the same Builder starts
  // with them empty.
  auto core = std::make_shared<AppCore>(std::move(context), std::move(backend), state_,
                                        AppCore::Hooks{std::move(invoke_handler_), std::move(setup_),
                                                       std::move(window_event_)});
  // If start fails, the error is returned and the new core is released with the returned handle
  // never made.
  if (auto started = core->start(std::move(plugins_)); !started) return started.error();
  return App(core);
}

}  // namespace quillon::framework
