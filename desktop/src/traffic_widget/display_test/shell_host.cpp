// Host program of the shell's display test: the tray, the traffic widget and
// the updater as the program sets them up, on the GTK backend, with a main
// page whose toggleVPN and disconnectVPN report back. What happens is
// printed as lines on standard output; commands arrive line by line on
// standard input. Built only for the test.
//
//   read              REPORT {"name":"widget","u":..,"d":..,"w":..,"ind":..,"background":..}
//   line              LINE <text of the tray's traffic line>
//   menu ID           activates the tray menu item ID as a click would
//   hide LABEL        hides the window
//   visible LABEL     VISIBLE LABEL 0|1
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "framework/app.h"
#include "framework/gtk.h"
#include "network_monitor.h"
#include "singbox.h"
#include "traffic_updater.h"
#include "traffic_widget.h"
#include "tray_menu.h"

using namespace quillon;
using framework::App;

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

constexpr std::string_view kMainPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Shell Test Main</title>
<script>
  const report = (name) => window.__QUILLON__.invoke('report', { name, hidden: document.hidden });
  window.toggleVPN = () => report('toggleVPN');
  window.disconnectVPN = () => report('disconnectVPN');
</script></head>
<body style="background:#334">main</body></html>
)HTML";

constexpr const char* kReadWidget =
    "window.__QUILLON__.invoke('report', {name: 'widget', u: document.getElementById('u').textContent,"
    " d: document.getElementById('d').textContent, w: document.getElementById('w').className,"
    " ind: document.getElementById('ind').className,"
    " background: getComputedStyle(document.getElementById('w')).backgroundColor})";

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The menu's widgets come in the order of its entries, separators included.
GtkMenuItem* menu_item(GtkWidget* menu, const std::string& id) {
  auto entries = tray::menu_entries();
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  GtkMenuItem* found = nullptr;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto* item = std::get_if<framework::MenuItemSettings>(&entries[i]);
    if (item && item->id == id) found = GTK_MENU_ITEM(g_list_nth_data(children, static_cast<guint>(i)));
  }
  g_list_free(children);
  return found;
}

void read_commands(App app, std::shared_ptr<framework::GtkBackend> backend) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb, rest;
    words >> verb;
    std::getline(words >> std::ws, rest);
    if (verb == "read") {
      if (auto widget = app.get_window(traffic_widget::kWindowLabel)) (void)widget->eval(kReadWidget);
    } else if (verb == "line") {
      std::string text;
      (void)app.run_on_main_thread_and_wait([&] {
        if (auto* item = menu_item(backend->native_tray_menu(tray::kTrayId), tray::kTrafficItemId)) {
          text = gtk_menu_item_get_label(item);
        }
      });
      say("LINE " + text);
    } else if (verb == "menu") {
      (void)app.run_on_main_thread([backend, rest] {
        if (auto* item = menu_item(backend->native_tray_menu(tray::kTrayId), rest)) gtk_menu_item_activate(item);
      });
    } else if (verb == "hide") {
      if (auto window = app.get_window(rest)) (void)window->hide();
    } else if (verb == "visible") {
      auto window = app.get_window(rest);
      auto visible = window ? window->is_visible() : platform::Result<bool>(platform::Error("no window"));
      say("VISIBLE " + rest + " " + (visible.ok() && *visible ? "1" : "0"));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TRAFFIC_PAGE\n", argv[0]);
    return 2;
  }
  static const std::string traffic_page = read_file(argv[1]);

  framework::AppContext context;
  context.product_name = "Shell Test";
  context.identifier = "com.quillon.shell-test";
  context.content_security_policy = "default-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'";
  context.assets = framework::AssetTable({
      {"/index.html", "text/html", framework::asset_bytes(kMainPage)},
      {"/traffic.html", "text/html", framework::asset_bytes(traffic_page)},
  });
  framework::WindowSettings main;
  main.label = "main";
  main.title = "Shell Test Main";
  main.size = {400, 300};
  main.position = framework::Position{20, 20};
  context.windows.push_back(main);

  auto backend = std::make_shared<framework::GtkBackend>();
  framework::Builder builder;
  builder.manage(std::make_shared<commands::SingBoxManager>(commands::SingBoxManager::create()));
  builder.manage(std::make_shared<network_monitor::NetworkMonitor>());
  builder.invoke_handler([](framework::Invocation& call) {
    if (call.command() != "report") return false;
    say("REPORT " + call.args().dump());
    call.resolve(nullptr);
    return true;
  });
  // As the program's own window-event hook: closes are refused, the main
  // window hides, the widget stays.
  builder.on_window_event([](framework::Window& window, framework::WindowEvent& event) {
    if (event.kind() != framework::WindowEvent::Kind::close_requested) return;
    event.prevent_close();
    if (window.label() != traffic_widget::kWindowLabel) (void)window.hide();
  });
  builder.setup([](App& app) -> platform::Status {
    if (auto tray = tray::setup(app); !tray.ok()) return tray;
    traffic_widget::create_window(app);
    return traffic_widget::start_updater(app);
  });
  auto app = builder.build(std::move(context), backend);
  if (!app) {
    say("BUILD_FAILED " + app.error().message());
    return 2;
  }
  std::thread(read_commands, *app, backend).detach();
  auto code = app->run([](App&, framework::RunEvent& event) {
    if (event.kind() == framework::RunEvent::Kind::ready) say("READY");
  });
  if (!code) {
    say("RUN_FAILED " + code.error().message());
    return 2;
  }
  say("EXIT " + std::to_string(*code));
  // The reader and updater threads still run; end without unwinding them.
  std::_Exit(*code);
}
