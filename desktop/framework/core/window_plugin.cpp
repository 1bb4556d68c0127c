/*
 * Exposes operations on the calling window to page script as the "window" plugin. handle looks the
 * operation name up in two static tables of Window member functions: actions that return a status
 * and queries that return a bool. The window is always found by the invocation's own label.
 */
#include <map>

#include "app_core.h"

namespace quillon::framework {

namespace {

// Operations of the calling window, as page script reaches them through
// "plugin:window|OP". They act on the caller only: a page cannot drive
// another window.
class WindowPlugin : public Plugin {
 public:
  std::string name() const override { return "window"; }

  bool handle(const std::string& op, Invocation& call) override {
    using Action = platform::Status (Window::*)();
    using Query = platform::Result<bool> (Window::*)() const;
    static const std::map<std::string, Action, std::less<>> actions = {
        {"show", &Window::show},
        {"hide", &Window::hide},
        {"set_focus", &Window::set_focus},
        {"minimize", &Window::minimize},
        {"unminimize", &Window::unminimize},
        {"maximize", &Window::maximize},
        {"unmaximize", &Window::unmaximize},
        {"toggle_maximize", &Window::toggle_maximize},
        {"start_dragging", &Window::start_dragging},
        {"close", &Window::close},
    };
    static const std::map<std::string, Query, std::less<>> queries = {
        {"is_visible", &Window::is_visible},
        {"is_maximized", &Window::is_maximized},
        {"is_minimized", &Window::is_minimized},
    };
    auto action = actions.find(op);
    auto query = queries.find(op);
    // An unknown name returns false and leaves the call unanswered. From here on, every path
    // answers the call.
    if (action == actions.end() && query == queries.end()) return false;
    auto window = call.app().get_window(call.window_label());
    if (!window) {
      call.reject("window `" + call.window_label() + "` not found");
      return true;
    }
    if (action != actions.end()) {
      // Calls through the member pointer. A successful action resolves with null, and a failed one
      // rejects with its error message.
      auto done = ((*window).*(action->second))();
      done ? call.resolve(nullptr) : call.reject(done.error().message());
    } else {
      auto answer = ((*window).*(query->second))();
      // A query resolves with its bool answer.
      answer ? call.resolve(*answer) : call.reject(answer.error().message());
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_window_plugin() { return std::make_unique<WindowPlugin>(); }

}  // namespace quillon::framework
