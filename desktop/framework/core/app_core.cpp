/*
 * Runs the application core: start registers the built-in window and process plugins ahead of the
 * caller's, starts the backend with the plugins' init scripts and then initialises each plugin,
 * and run blocks inside the backend loop until it quits. Other threads reach the loop thread
 * through post, which queues tasks under queue_mutex_ for on_main_queue to run in batches;
 * call_on_main waits for a result, act_on_window does not. The window and tray maps, guarded by
 * registry_mutex_, record only what the backend created, and each operation checks them first.
 * Page command calls must come from the app origin, then go to a plugin after a permission check,
 * or else to the invoke hook.
 */
#include "app_core.h"

#include "framework/origin.h"

namespace quillon::framework {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

Error window_not_found(const std::string& label) { return Error("window `" + label + "` not found"); }

}  // namespace

// main_thread_ starts as the constructing thread; run replaces it with the thread that runs the
// loop.
AppCore::AppCore(AppContext context, std::shared_ptr<Backend> backend,
                 std::shared_ptr<StateRegistry> state, Hooks hooks)
    : context_(std::move(context)), backend_(std::move(backend)), state_(std::move(state)),
      hooks_(std::move(hooks)), main_thread_(std::this_thread::get_id()) {}

// The built-ins are pushed first, so a caller plugin named "window" or "process" fails below as
// added twice. A null plugin stops start with the built-ins already pushed.
Status AppCore::start(std::vector<std::unique_ptr<Plugin>> plugins) {
  plugins_.push_back(make_window_plugin());
  plugins_.push_back(make_process_plugin());
  for (auto& plugin : plugins) {
    if (!plugin) return Error("plugin is null");
    plugins_.push_back(std::move(plugin));
  }
  BackendConfig config{context_.identifier, context_.content_security_policy, &context_.assets,
                       context_.default_window_icon, {}, context_.product_name};
  for (auto& plugin : plugins_) {
    auto name = plugin->name();
    // A bar is refused because parse_plugin_command splits "plugin:name|op" at the bar, so such a
    // plugin could never be addressed.
    if (name.empty() || name.find('|') != std::string::npos) return Error("invalid plugin name `" + name + "`");
    if (!plugins_by_name_.emplace(name, plugin.get()).second) {
      return Error("plugin `" + name + "` added twice");
    }
    if (auto script = plugin->init_script(); !script.empty()) config.init_scripts.push_back(std::move(script));
  }
  // Plugins are initialised only after the backend has started; the first failure ends start, and
  // later plugins stay uninitialised.
  if (auto started = backend_->start(*this, config); !started) return Error::wrap("start backend", started.error());
  App app = handle();
  for (auto& plugin : plugins_) {
    if (auto initialised = plugin->init(app); !initialised) {
      return Error::wrap("initialise plugin " + plugin->name(), initialised.error());
    }
  }
  return {};
}

// loop_ is read and set under queue_mutex_, so a second run returns an error, and post, also under
// that lock, sees the loop as running.
Result<int> AppCore::run(std::function<void(App&, RunEvent&)> on_run_event) {
  on_run_event_ = std::move(on_run_event);
  main_thread_ = std::this_thread::get_id();
  {
    std::lock_guard lock(queue_mutex_);
    if (loop_ != Loop::not_started) return Error("event loop already ran");
    loop_ = Loop::running;
  }
  backend_->run();
  // Ending the loop and taking the queue under the same lock means no later post can queue a task
  // that nobody would run.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    loop_ = Loop::ended;
    dropped.swap(queue_);
  }
  // Dropping the unrun tasks releases whoever waits for them.
  dropped.clear();
  // A start-up failure is returned as the error, and no exit event fires.
  if (start_up_error_) return *start_up_error_;
  // exit_code_ stays 0 unless an exit request went through; for example, request_exit(3) that no
  // handler prevents makes run return 3.
  RunEvent exit(RunEvent::Kind::exit, exit_code_);
  fire_run_event(exit);
  return exit_code_;
}

void AppCore::request_exit(int code) {
  (void)post([this, code] {
    RunEvent requested(RunEvent::Kind::exit_requested, code);
    fire_run_event(requested);
    // A prevented exit keeps the old exit code and leaves the loop running.
    if (requested.exit_prevented()) return;
    exit_code_ = code;
    backend_->quit();
  });
}

Status AppCore::post(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(queue_mutex_);
    if (loop_ == Loop::ended) return Error("event loop has ended");
    queue_.push_back(std::move(task));
    // Only the first post since the last drain wakes the backend; three posts before on_main_queue
    // give one wake and one batch of three.
    wake = !wake_pending_;
    wake_pending_ = true;
  }
  if (wake) backend_->wake();
  return {};
}

void AppCore::on_main_queue() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue_mutex_);
    // Tasks run after the lock is released, so a task may post again; such a task goes into the
    // fresh queue, sets another wake and runs in the next batch.
    batch.swap(queue_);
    wake_pending_ = false;
  }
  for (auto& task : batch) task();
}

void AppCore::on_loop_started() {
  // The configured windows are created first, then the setup hook runs, and only if both succeed
  // does ready fire. Any failure goes to fail_start_up, which makes run return that error.
  for (const auto& settings : context_.windows) {
    if (auto created = create_window_now(settings); !created) {
      fail_start_up(Error::wrap("Failed to setup app", created.error()));
      return;
    }
  }
  if (hooks_.setup) {
    App app = handle();
    if (auto set_up = hooks_.setup(app); !set_up) {
      fail_start_up(Error::wrap("Failed to setup app",
                                Error::wrap("error encountered during setup hook", set_up.error())));
      return;
    }
  }
  RunEvent ready(RunEvent::Kind::ready, 0);
  fire_run_event(ready);
}

void AppCore::fail_start_up(Error error) {
  start_up_error_ = std::move(error);
  backend_->quit();
}

void AppCore::fire_run_event(RunEvent& event) {
  // Events fire only once run has stored its callback; before that they are dropped.
  if (!on_run_event_) return;
  App app = handle();
  on_run_event_(app, event);
}

// ---- windows ----

bool AppCore::has_window(const std::string& label) const {
  std::lock_guard lock(registry_mutex_);
  return windows_.count(label) > 0;
}

std::vector<std::string> AppCore::window_labels() const {
  std::lock_guard lock(registry_mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, settings] : windows_) labels.push_back(label);
  return labels;
}

Result<Window> AppCore::create_window(WindowSettings settings) {
  // The task holds a shared pointer, so the core outlives a task that is still queued.
  auto self = shared_from_this();
  return call_on_main<Window>([self, settings = std::move(settings)] { return self->create_window_now(settings); });
}

Result<Window> AppCore::create_window_now(WindowSettings settings) {
  auto normalized = normalize_window_settings(std::move(settings));
  if (!normalized) return normalized.error();
  const auto& label = normalized->label;
  // Duplicates are checked before the backend is asked. The label is recorded only after the
  // backend succeeds, so a failed create leaves no entry.
  if (has_window(label)) return Error("a window labelled `" + label + "` already exists");
  if (auto created = backend_->create_window(*normalized); !created) {
    return Error::wrap("create window " + label, created.error());
  }
  {
    std::lock_guard lock(registry_mutex_);
    windows_.emplace(label, *normalized);
  }
  return Window(shared_from_this(), label);
}

Status AppCore::act_on_window(const std::string& label, std::function<Status()> action) {
  auto run = [self = shared_from_this(), label, action = std::move(action)]() -> Status {
    if (!self->has_window(label)) return window_not_found(label);
    return action();
  };
  // Off the loop thread, the window is checked early so the caller gets not-found at once. The
  // task checks again because the window may be destroyed before it runs, and its result is
  // discarded; the caller sees only whether posting worked.
  if (on_main_thread()) return run();
  if (!has_window(label)) return window_not_found(label);
  return post([run] { (void)run(); });
}

Status AppCore::window_op(const std::string& label, WindowOp op) {
  return act_on_window(label, [this, label, op] { return backend_->window_op(label, op); });
}

Result<bool> AppCore::window_query(const std::string& label, WindowQuery query) {
  auto self = shared_from_this();
  return call_on_main<bool>([self, label, query]() -> Result<bool> {
    if (!self->has_window(label)) return window_not_found(label);
    return self->backend_->window_query(label, query);
  });
}

Status AppCore::set_title(const std::string& label, std::string title) {
  return act_on_window(label, [this, label, title = std::move(title)] { return backend_->set_title(label, title); });
}

Status AppCore::close_window(const std::string& label) {
  // A programmatic close goes through the same close_requested hook, and it reports success even
  // when the hook prevents the close.
  return act_on_window(label, [this, label]() -> Status {
    if (on_close_requested(label)) backend_->destroy_window(label);
    return {};
  });
}

Status AppCore::eval(const std::string& label, std::string script) {
  return act_on_window(label, [this, label, script = std::move(script)] { return backend_->eval(label, script); });
}

std::optional<Monitor> AppCore::primary_monitor() {
  auto self = shared_from_this();
  auto answer = call_on_main<std::optional<Monitor>>(
      [self]() -> Result<std::optional<Monitor>> { return self->backend_->primary_monitor(); });
  // Any failure, including a loop that has ended, reads the same as having no primary monitor.
  if (!answer) return std::nullopt;
  return *answer;
}

bool AppCore::on_close_requested(const std::string& label) {
  // With no window hook, every close request is allowed.
  if (!hooks_.window_event) return true;
  Window window(shared_from_this(), label);
  WindowEvent event(WindowEvent::Kind::close_requested);
  hooks_.window_event(window, event);
  return !event.close_prevented();
}

void AppCore::on_window_destroyed(const std::string& label) {
  {
    std::lock_guard lock(registry_mutex_);
    // An unknown label is ignored, so destroyed fires at most once for each registered window.
    if (windows_.erase(label) == 0) return;
  }
  if (!hooks_.window_event) return;
  Window window(shared_from_this(), label);
  WindowEvent event(WindowEvent::Kind::destroyed);
  hooks_.window_event(window, event);
}

// ---- tray ----

Result<TrayIcon> AppCore::create_tray(TraySettings settings) {
  auto self = shared_from_this();
  return call_on_main<TrayIcon>([self, settings = std::move(settings)] { return self->create_tray_now(settings); });
}

Result<TrayIcon> AppCore::create_tray_now(TraySettings settings) {
  if (auto valid = validate_tray_settings(settings); !valid) return valid.error();
  if (has_tray(settings.id)) return Error("a tray icon with id `" + settings.id + "` already exists");
  if (auto created = backend_->create_tray(settings); !created) {
    return Error::wrap("create tray icon " + settings.id, created.error());
  }
  // Only the ids of MenuItemSettings entries are recorded; other menu entries are skipped.
  // has_menu_item checks these ids.
  TrayRecord record{settings.on_menu_event, settings.on_icon_event, {}};
  for (const auto& entry : settings.menu) {
    if (auto* item = std::get_if<MenuItemSettings>(&entry)) record.item_ids.insert(item->id);
  }
  {
    std::lock_guard lock(registry_mutex_);
    trays_.emplace(settings.id, std::move(record));
  }
  return TrayIcon(shared_from_this(), settings.id);
}

bool AppCore::has_tray(const std::string& id) const {
  std::lock_guard lock(registry_mutex_);
  return trays_.count(id) > 0;
}

bool AppCore::has_menu_item(const std::string& tray_id, const std::string& item_id) const {
  std::lock_guard lock(registry_mutex_);
  auto it = trays_.find(tray_id);
  return it != trays_.end() && it->second.item_ids.count(item_id) > 0;
}

Status AppCore::set_tray_tooltip(const std::string& id, std::string text) {
  auto self = shared_from_this();
  return call_on_main<void>([self, id, text = std::move(text)]() -> Status {
    if (!self->has_tray(id)) return Error("tray icon `" + id + "` not found");
    return self->backend_->set_tray_tooltip(id, text);
  });
}

Status AppCore::set_menu_item_text(const std::string& tray_id, const std::string& item_id, std::string text) {
  auto self = shared_from_this();
  return call_on_main<void>([self, tray_id, item_id, text = std::move(text)]() -> Status {
    if (!self->has_menu_item(tray_id, item_id)) return Error("menu item `" + item_id + "` not found");
    return self->backend_->set_menu_item_text(tray_id, item_id, text);
  });
}

template <class Event, class Handler>
void AppCore::deliver_tray_event(const Event& event, Handler TrayRecord::*handler) {
  // The handler is copied under the lock and called after it is released. std::mutex is not
  // recursive, so a handler that calls has_tray or another registry method would deadlock if
  // called while the lock was held.
  Handler chosen;
  {
    std::lock_guard lock(registry_mutex_);
    auto it = trays_.find(event.tray_id);
    if (it == trays_.end()) return;
    chosen = it->second.*handler;
  }
  if (!chosen) return;
  App app = handle();
  chosen(app, event);
}

void AppCore::on_menu_event(const MenuEvent& event) { deliver_tray_event(event, &TrayRecord::on_menu_event); }

void AppCore::on_tray_icon_event(const TrayIconEvent& event) {
  deliver_tray_event(event, &TrayRecord::on_icon_event);
}

// ---- command calls ----

void AppCore::on_invoke(InvokeMessage message, AnswerSink sink) {
  auto state = std::make_shared<detail::CallState>();
  state->command = message.command;
  state->core = shared_from_this();
  state->sink = std::move(sink);
  // A null args value becomes an empty object, so handlers can always read args as an object.
  if (message.args.is_null()) message.args = nlohmann::json::object();
  Invocation call(std::move(state), std::move(message));

  // The backend already refuses other pages; this is the core's own
  // deny-by-default step so that no backend can forget it.
  if (call.origin() != kAppOrigin) {
    call.reject("command " + call.command() + " refused: origin " + call.origin() +
                " is not the application's");
    return;
  }
  // A prefix test: any "plugin:" command goes to plugin routing and never reaches the invoke hook.
  if (call.command().rfind("plugin:", 0) == 0) {
    route_plugin_call(call);
    return;
  }
  // The command is copied first because the hook may move the call away, leaving it invalid; the
  // new owner must then answer it.
  const std::string command = call.command();
  bool handled = hooks_.invoke && hooks_.invoke(call);
  // Only an unhandled, unanswered call is rejected here. A handled call left unanswered is
  // answered with an error when its Invocation is destroyed.
  if (!handled && call.valid() && !call.answered()) call.reject("Command " + command + " not found");
}

void AppCore::route_plugin_call(Invocation& call) {
  // "plugin:window|close" parses to plugin "window" and operation "close". Permission is checked
  // before the plugin is looked up, so a refused call gets the refusal even if no such plugin
  // exists.
  auto parsed = parse_plugin_command(call.command());
  if (!parsed) {
    call.reject("invalid plugin command `" + call.command() + "`");
    return;
  }
  PermissionRequest request{call.window_label(), call.origin(), call.command(), parsed->plugin,
                            parsed->operation};
  // With no permission_check installed, every plugin command is refused, including those for the
  // built-ins.
  auto decision = context_.permission_check ? context_.permission_check(request)
                                            : refuse_without_permission_set(request);
  if (!decision.granted) {
    call.reject(decision.refusal.empty() ? call.command() + " not allowed" : decision.refusal);
    return;
  }
  auto it = plugins_by_name_.find(parsed->plugin);
  if (it == plugins_by_name_.end()) {
    call.reject("plugin " + parsed->plugin + " not found");
    return;
  }
  const std::string command = call.command();
  bool handled = it->second->handle(parsed->operation, call);
  if (!handled && call.valid() && !call.answered()) call.reject("Command " + command + " not found");
}

}  // namespace quillon::framework
