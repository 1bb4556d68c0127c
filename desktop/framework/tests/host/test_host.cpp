// Host program of the display test: opens a window on the test pages with
// the GTK backend, prints what happens as lines on standard output and takes
// commands from standard input. Built only for the test.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "framework/app.h"
#include "framework/gtk.h"
#include "test_assets.h"

using namespace quillon::framework;

namespace {

// Each event goes out as one flushed line, because the test reads the pipe while the host is still
// running and waits on these lines.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Sent from the bridge world of every subframe, straight to the handler,
// with the frame's true place: the program must refuse it.
constexpr const char* kSubframeProbe = R"JS((function () {
  if (window.top === window) return;
  var message = JSON.stringify({ cmd: 'echo', args: {}, frame: { top: false, origin: window.location.origin } });
  window.webkit.messageHandlers.quillon_invoke.postMessage(message).then(function (text) {
    document.documentElement.setAttribute('data-probe', text);
  }, function (e) {
    document.documentElement.setAttribute('data-probe', JSON.stringify({ ok: false, error: 'rejected ' + e }));
  });
})();)JS";

// Adds kSubframeProbe to the view's content manager in the bridge world, for every frame at
// document end. The script returns at once in the top frame, so only subframes send the message.
void add_subframe_probe(WebKitWebView* view) {
  WebKitUserScript* script = webkit_user_script_new_for_world(
      kSubframeProbe, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
      kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  // Drops the reference from webkit_user_script_new; the content manager holds its own.
  webkit_user_script_unref(script);
}

// Answers the page's commands and returns true when it took the call, or false for any other name.
bool handle_command(Invocation& call) {
  if (call.command() == "echo") {
    call.resolve({{"args", call.args()}, {"label", call.window_label()}, {"origin", call.origin()}});
    return true;
  }
  if (call.command() == "late_echo") {
    // late_echo moves the call into a detached thread, so it is answered after the handler returns
    // and from another thread. An n of 1, 2 and 3 sleeps 30, 60 and 90 ms and resolves 2, 4 and 6,
    // which the page expects in call order.
    std::thread([call = std::move(call)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(30 * call.args().value("n", 1)));
      call.resolve(call.args().value("n", 0) * 2);
    }).detach();
    return true;
  }
  // Turns a page check into REPORT name ok-or-FAIL detail, the line the display test parses. A
  // missing name prints ? and a missing ok counts as FAIL.
  if (call.command() == "report") {
    const auto& a = call.args();
    say("REPORT " + a.value("name", std::string("?")) + " " + (a.value("ok", false) ? "ok" : "FAIL") + " " +
        a.value("detail", std::string()));
    call.resolve(nullptr);
    return true;
  }
  return false;
}

// Activates every item whose label equals text, as a click would; children that are not menu items
// are skipped.
void activate_menu_item(GtkWidget* menu, const std::string& text) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l; l = l->next) {
    if (!GTK_IS_MENU_ITEM(l->data)) continue;
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
    if (label && text == label) gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
  }
  // Only the list is freed; its widgets belong to the menu.
  g_list_free(children);
}

// Commands from standard input, run on this reader thread so that every
// call crosses to the main thread the way the program's own threads do.
void read_commands(App app, std::shared_ptr<GtkBackend> backend) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb, rest;
    in >> verb;
    // verb is the first word and rest is everything after it, minus leading spaces. For "tooltip ↑
    // 1 KB/s  ↓ 2 KB/s", rest keeps its inner double space.
    std::getline(in >> std::ws, rest);
    if (verb == "visible") {
      auto window = app.get_window(rest);
      // A missing window becomes an error, so the test still gets a line: VISIBLE, the label, and
      // then 1, 0 or the message.
      auto visible = window ? window->is_visible() : platform::Result<bool>(platform::Error("no window"));
      say("VISIBLE " + rest + " " + (visible.ok() ? (*visible ? "1" : "0") : visible.error().message()));
    } else if (verb == "tooltip") {
      auto tray = app.get_tray("main");
      auto set = tray ? tray->set_tooltip(rest) : platform::Status(platform::Error("no tray"));
      auto item = app.get_menu_item("main", "traffic");
      // Both the tray tooltip and the traffic item's text are set from this thread; TOOLTIP ok
      // needs both to succeed.
      auto text = item ? item->set_text(rest) : platform::Status(platform::Error("no item"));
      say(std::string("TOOLTIP ") + (set.ok() && text.ok() ? "ok" : "FAIL"));
    } else if (verb == "menu") {
      (void)app.run_on_main_thread([backend, rest] { activate_menu_item(backend->native_tray_menu("main"), rest); });
    } else if (verb == "settings") {
      // What the backend set on the window and its web view.
      (void)app.run_on_main_thread([backend, rest] {
        // Runs on the main thread, the only one where GTK widgets may be touched.
        GtkWidget* window = backend->native_window(rest);
        WebKitWebView* view = backend->native_web_view(rest);
        // An unknown label answers none, so the test does not wait until its timeout.
        if (!window || !view) return say("SETTINGS " + rest + " none");
        const bool devtools = webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view));
        const bool closable = gtk_window_get_deletable(GTK_WINDOW(window));
        // A drop target list on the view counts as file drop being on.
        const bool file_drop = gtk_drag_dest_get_target_list(GTK_WIDGET(view)) != nullptr;
        say("SETTINGS " + rest + " devtools=" + (devtools ? "1" : "0") + " closable=" + (closable ? "1" : "0") +
            " file_drop=" + (file_drop ? "1" : "0"));
      });
    } else if (verb == "monitor") {
      auto monitor = app.primary_monitor();
      // The display test expects MONITOR 1280x800 on its Xvfb screen.
      say("MONITOR " + (monitor ? std::to_string(static_cast<int>(monitor->width)) + "x" +
                                      std::to_string(static_cast<int>(monitor->height))
                                : std::string("none")));
    } else if (verb == "eval") {
      // "eval LABEL SCRIPT": the script runs in that window's page.
      auto space = rest.find(' ');
      // With no space, find gives npos. substr(0, npos) is then the whole of rest, and npos + 1
      // wraps to 0, so the script is the whole of rest too.
      auto window = app.get_window(rest.substr(0, space));
      auto ran = window ? window->eval(rest.substr(space + 1)) : platform::Status(platform::Error("no window"));
      say(std::string("EVAL ") + (ran.ok() ? "ok" : ran.error().message()));
    } else if (verb == "exit") {
      // The run callback then prints EXIT_HOOK with this code, and the reader stops taking
      // commands.
      app.exit(std::stoi(rest));
      return;
    }
  }
}

}  // namespace

int main() {
  AppContext context;
  context.product_name = "Framework Test";
  context.identifier = "com.quillon.framework-test";
  // Inline code is allowed but 'unsafe-eval' is not, which is why the page's csp check expects
  // eval('1') to throw.
  context.content_security_policy = "default-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'";
  context.assets = testing::test_asset_table();
  WindowSettings main;
  main.label = "main";
  main.title = "Framework Test Main";
  main.size = {640, 420};
  main.position = Position{20, 20};
  main.decorations = false;
  main.devtools = true;
  context.windows.push_back(main);
  // A second window with what the main window keeps at its defaults turned off.
  WindowSettings plain;
  plain.label = "plain";
  plain.title = "Framework Test Plain";
  plain.url = "frame.html";
  plain.size = {200, 120};
  plain.position = Position{700, 20};
  // Turning off maximize and close is what the display test reads back: Motif functions of only
  // resize, move and minimize, and closable=0. Turning off file drop gives file_drop=0.
  plain.maximizable = false;
  plain.closable = false;
  plain.file_drop = false;
  context.windows.push_back(plain);
  // Grants one command to one window. Every other request, such as the page's plugin:window|hide,
  // is refused with a message containing not allowed, which the plugin_refused check matches.
  context.permission_check = [](const PermissionRequest& request) {
    if (request.window_label == "main" && request.command == "plugin:window|is_visible") {
      return PermissionDecision::grant();
    }
    return PermissionDecision::refuse(request.command + " not allowed");
  };

  auto backend = std::make_shared<GtkBackend>();
  Builder builder;
  builder.invoke_handler(handle_command);
  // A close request is logged, refused and turned into a hide, so the window survives for the
  // tray's Show Window item.
  builder.on_window_event([](Window& window, WindowEvent& event) {
    if (event.kind() != WindowEvent::Kind::close_requested) return;
    say("CLOSE_REQUESTED " + window.label());
    event.prevent_close();
    (void)window.hide();
  });
  builder.setup([backend](App& app) -> platform::Status {
    // Only the main view gets the probe; its same-origin and sandboxed subframes are the ones that
    // must be refused.
    add_subframe_probe(backend->native_web_view("main"));
    TraySettings tray;
    tray.id = "main";
    tray.tooltip = "Framework Test";
    // The menu command matches the label Show Window, while on_menu_event receives the id show.
    tray.menu = {MenuItemSettings{"traffic", "traffic line", false}, MenuSeparator{},
                 MenuItemSettings{"show", "Show Window"}, MenuItemSettings{"quit", "Quit"}};
    tray.on_menu_event = [](App& app, const MenuEvent& event) {
      say("MENU " + event.item_id);
      if (event.item_id == "show") {
        if (auto window = app.get_window("main")) {
          (void)window->show();
          (void)window->set_focus();
        }
      } else if (event.item_id == "quit") {
        app.exit(0);
      }
    };
    // A tray that fails to be created ends setup with its error.
    auto created = app.create_tray(tray);
    if (!created) return created.error();
    say("SETUP");
    return {};
  });
  auto app = builder.build(std::move(context), backend);
  if (!app) {
    say("BUILD_FAILED " + app.error().message());
    return 2;
  }
  // The thread takes its own copy of App and shares the backend. It is detached because it may
  // block on standard input after the app has ended.
  std::thread(read_commands, *app, backend).detach();
  // READY is where the test starts sending commands.
  auto code = app->run([](App&, RunEvent& event) {
    if (event.kind() == RunEvent::Kind::ready) say("READY");
    if (event.kind() == RunEvent::Kind::exit) say("EXIT_HOOK " + std::to_string(event.exit_code()));
  });
  if (!code) {
    say("RUN_FAILED " + code.error().message());
    return 2;
  }
  // The reader thread may still wait on standard input; end without
  // unwinding it.
  std::fflush(stdout);
  std::_Exit(*code);
}
