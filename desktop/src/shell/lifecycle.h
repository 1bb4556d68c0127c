#pragma once
// The hooks of the event loop: the setup hook (tray, widget, updater), the
// window-event hook (closing hides) and the run-event hook (clean-up at exit).
#include "framework/app.h"
#include "platform/result.h"

namespace quillon::shell {

/// Runs once when the loop is ready: the tray icon with its menu (its
/// failure stops start-up), the traffic widget window (a failure is only
/// logged) and the traffic updater thread.
platform::Status setup_tray(framework::App& app);

/// Refuses every close request; a window other than the widget "traffic"
/// is hidden instead. Other window events are ignored.
void on_window_event(framework::Window& window, framework::WindowEvent& event);

/// On the exit event: asks the service to disconnect and puts the machine's
/// network back through the registered SingBoxManager, then clears a proxy
/// sentinel left behind; both steps are framed by "[VPN-CORE] " lines on
/// standard error. Every other run event is ignored.
void on_run_event(framework::App& app, framework::RunEvent& event);

/// Writes `message` and a line break to standard error and ends the
/// process with code 101, the code of a failed start-up.
[[noreturn]] void stop(const std::string& message);

/// Ends the process with `code` once the event loop and the exit hook are
/// done: the output is flushed, and neither static destructors nor other
/// threads' unwinding run, so a task worker or the traffic updater still
/// inside a call never touches an object that is going away.
[[noreturn]] void end_process(int code);

}  // namespace quillon::shell
