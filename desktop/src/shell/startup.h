#pragma once
// Start-up of quillon-desktop: the managed objects, the plugins and the
// hooks on the builder, the application context built on a thread of its
// own, then the application and its event loop.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "framework/app.h"
#include "framework/backend.h"
#include "platform/result.h"

namespace quillon::shell {

/// The stack of the context-building thread: 8 MiB.
inline constexpr std::size_t kContextThreadStack = 8u * 1024 * 1024;

/// What differs between the program and the harnesses built on it.
struct StartOptions {
  /// The setup hook (tray, widget, traffic updater) and the exit clean-up.
  /// The command harness runs without both.
  bool desktop_hooks = true;
  /// Where the store plugin keeps its files; empty: the application's data
  /// folder (LOCALAPPDATA/com.quillon.desktop/stores).
  std::string store_folder;
};

/// The builder with everything the program registers, in order: the
/// managers OvpnManager (over the profiles folder), SingBoxManager and an
/// empty NetworkMonitor; the plugins autostart (when this build has it),
/// notification, shell and store, then secrets (the page's saved sign-in,
/// when this build has it); the command dispatcher; with desktop
/// hooks the setup hook and the window-event hook. Returns the error of a
/// second registration of one type (a programming error).
platform::Result<framework::Builder> make_builder(const StartOptions& options = {});

/// Runs `work` on a new thread with a stack of `stack_size` bytes and waits
/// for it; "unable to create thread with 8MiB stack" when it cannot start.
platform::Status run_on_thread_with_stack(std::size_t stack_size, std::function<void()> work);

/// The application context around the embedded pages.
platform::Result<framework::AppContext> make_app_context();

/// Steps after the builder: the context built on a thread with an 8 MiB
/// stack, the application on
/// `backend`, then the event loop with the run-event hook (desktop hooks
/// only). Returns the loop's exit code; a failed start-up ends the process
/// with code 101 and its message on standard error ("error while building
/// Aurelix: ...", "Failed to setup app: ...").
int run_app(framework::Builder builder, std::shared_ptr<framework::Backend> backend,
            const StartOptions& options = {});

/// The whole start-up on `backend` and the loop, then the process ends with
/// the loop's exit code (end_process).
[[noreturn]] void run(std::shared_ptr<framework::Backend> backend);

}  // namespace quillon::shell
