/*
 * Assembles and runs the desktop program. make_builder registers the managed objects, plugins and
 * hooks on a framework Builder. run_app builds the application context on a large-stack thread
 * through run_on_thread_with_stack, builds the app on the given backend and runs its event loop.
 * run wraps both in the log files and ends the process with the loop's code, and start-up failures
 * are passed to stop with a message.
 */
#include "startup.h"

#include <pthread.h>

#include <cstdio>
#include <optional>

#include "app_context.h"
#include "dispatcher.h"
#include "embedded_assets.h"
#include "lifecycle.h"
#include "log_files.h"
#include "network_monitor.h"
#include "notification_plugin.h"
#include "openvpn.h"
#include "permission_set.h"
#include "platform/known_folders.h"
#include "shell_plugin.h"
#include "singbox.h"
#include "store_plugin.h"
#if __has_include("autostart_plugin.h")
#include "autostart_plugin.h"
// Defined only when the optional header is found, which is what lets make_builder register the
// autostart plugin conditionally.
#define QUILLON_HAVE_AUTOSTART 1
#endif
#if __has_include("secrets_plugin.h")
#include "secrets_plugin.h"
#define QUILLON_HAVE_SECRETS 1
#endif

namespace quillon::shell {
namespace {

using platform::Error;

// When the local application data folder is unknown, the stores go under the temporary folder
// instead, as TEMP/kIdentifier/stores.
std::string default_store_folder() {
  auto base = platform::folders::local_app_data().value_or(platform::folders::temp_dir());
  return platform::folders::join(platform::folders::join(base, std::string(kIdentifier)), "stores");
}

}  // namespace

platform::Result<framework::Builder> make_builder(const StartOptions& options) {
  framework::Builder builder;
  // The constructors do their own start-up work: the profiles folder is
  // created, and a proxy left on by a crashed run is reset.
  bool registered = builder.manage(std::make_shared<commands::OvpnManager>(commands::default_profiles_dir())) &&
                    builder.manage(std::make_shared<commands::SingBoxManager>(commands::SingBoxManager::create())) &&
                    builder.manage(std::make_shared<network_monitor::NetworkMonitor>());
  // The && chain stops at the first manage that returns false, so the managers after it are not
  // registered. A false return is reported as a duplicate type.
  if (!registered) return Error("a managed type was registered twice");

#ifdef QUILLON_HAVE_AUTOSTART
  builder.plugin(commands::system::make_launch_at_logon_plugin());
#endif
  builder.plugin(plugins::make_notification_plugin());
  // Without a readable permission set the shell opens nothing; building the
  // context then fails on the same set.
  auto permissions = main_permission_set();
  builder.plugin(plugins::make_shell_plugin(permissions ? std::optional((*permissions)->shell_open_rule())
                                                        : std::nullopt));
  // An empty store_folder, which is the default, selects the application's own stores folder.
  builder.plugin(plugins::make_store_plugin(options.store_folder.empty() ? default_store_folder()
                                                                         : options.store_folder));
#ifdef QUILLON_HAVE_SECRETS
  // The page's saved sign-in, in the user's protected storage.
  builder.plugin(quillon::plugins::secrets::make());
#endif

  builder.invoke_handler(dispatch_command);
  // Without desktop hooks, no setup or window-event hook is installed; commands still reach
  // dispatch_command.
  if (options.desktop_hooks) {
    builder.setup(setup_tray);
    builder.on_window_event(on_window_event);
  }
  return builder;
}

platform::Status run_on_thread_with_stack(std::size_t stack_size, std::function<void()> work) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return Error("unable to create thread with 8MiB stack");
  pthread_attr_setstacksize(&attributes, stack_size);
  // The task goes on the heap because pthread_create passes a single void*. The thread's
  // unique_ptr takes ownership and frees the task after running it.
  auto* owned = new std::function<void()>(std::move(work));
  pthread_t thread;
  int created = pthread_create(
      &thread, &attributes,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(arg));
        (*task)();
        return nullptr;
      },
      owned);
  // The attributes are only read when the thread is created, so they can be destroyed once
  // pthread_create has returned.
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    // Creation failed, so no thread ever took ownership, and the task must be freed here.
    delete owned;
    return Error("unable to create thread with 8MiB stack");
  }
  // Joining makes this call synchronous. That is why `work` may capture the caller's locals by
  // reference, as run_app does with `context`.
  pthread_join(thread, nullptr);
  return {};
}

platform::Result<framework::AppContext> make_app_context() {
  auto assets = assets::load_asset_table();
  if (!assets) return assets.error();
  return build_app_context(std::move(*assets));
}

int run_app(framework::Builder builder, std::shared_ptr<framework::Backend> backend, const StartOptions& options) {
  std::optional<platform::Result<framework::AppContext>> context;
  // The optional is filled inside the worker thread and read here only after the join inside
  // run_on_thread_with_stack.
  auto started = run_on_thread_with_stack(kContextThreadStack, [&context] { context.emplace(make_app_context()); });
  if (!started) stop(started.error().message());
  // Even when the thread started, the context build itself may have returned an error Result, and
  // that error's message is reported.
  if (!*context) stop("the generated context panicked during creation: " + context->error().message());
  if (assets::embedded_pages_are_fallback()) {
    std::fprintf(stderr, "quillon-desktop: this build carries its fallback pages, not the built pages of desktop/ui\n");
  }
  auto app = builder.build(std::move(**context), std::move(backend));
  if (!app) stop("error while building " + std::string(kProductName) + ": " + app.error().message());
  // The run-event hook is passed only with desktop hooks. The Result carries the loop's exit code
  // or a failure.
  auto code = options.desktop_hooks ? app->run(on_run_event) : app->run();
  if (!code) stop(code.error().message());
  return *code;
}

void run(std::shared_ptr<framework::Backend> backend) {
  // The program's log records and standard error, also in the folder Open
  // Logs opens; without it the program still runs.
  std::unique_ptr<LogFiles> log_files;
  if (auto folder = logs_folder(kIdentifier)) {
    auto started = LogFiles::start(*folder);
    if (started) log_files = std::move(*started);
    else std::fprintf(stderr, "quillon-desktop: no log files: %s\n", started.error().message().c_str());
  }
  StartOptions options;
  auto builder = make_builder(options);
  if (!builder) stop(builder.error().message());
  const int code = run_app(std::move(*builder), std::move(backend), options);
  // Resetting here, before end_process, runs the LogFiles destructor while the process is still
  // alive: standard error is restored, the reader thread is joined, and the sink is flushed.
  log_files.reset();
  end_process(code);
}

}  // namespace quillon::shell
