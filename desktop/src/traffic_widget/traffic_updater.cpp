#include "traffic_updater.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "runtime.h"
#include "singbox.h"
#include "text.h"
#include "traffic_widget.h"
#include "tray_menu.h"

namespace quillon::traffic_widget {

using network_monitor::NetworkMonitor;
using network_monitor::NetworkSample;

bool sleep_and_go_on(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
  return true;
}

ServiceQuery service_query() {
  return [] { return commands::Runtime::shared().block_on(commands::query_singbox_reading); };
}

std::string_view PassView::mode() const { return connected ? "vpn" : "net"; }

std::string PassView::menu_line() const { return "\u2191 " + upload + "  \u2193 " + download; }

std::string PassView::tooltip() const {
  return std::string(connected ? "Aurelix \u2014 VPN" : "Aurelix \u2014 Internet") + "\n" + menu_line();
}

std::string PassView::widget_script() const {
  const std::string mode_text = js_string_body(mode());
  return "try{document.getElementById('u').textContent='" + js_string_body(upload) +
         "';document.getElementById('d').textContent='" + js_string_body(download) +
         "';document.getElementById('w').className='widget " + mode_text +
         "';document.getElementById('ind').className='indicator " + mode_text + "';}catch(e){}";
}

PassView read_pass(const ServiceQuery& query, const std::function<NetworkSample()>& sample) {
  PassView view;
  // One reply holds both the state and the figures: asking twice would
  // double the service's work every second for nothing.
  auto reading = query();
  view.connected = reading.ok() && reading->status.state == commands::SingBoxState::Connected;
  NetworkSample measured = sample();
  view.upload = measured.upload_display;
  view.download = measured.download_display;
  if (view.connected && !reading->traffic.upload_display.empty()) {
    view.upload = reading->traffic.upload_display;
    view.download = reading->traffic.download_display;
  }
  return view;
}

std::string js_string_body(std::string_view text) {
  const std::string valid = commands::to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(valid[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\'': out += "\\'"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
      continue;
    }
    // U+2028 and U+2029 end a line inside older script engines' strings.
    if (c == 0xe2 && i + 2 < valid.size() && static_cast<unsigned char>(valid[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(valid[i + 2]) == 0xa8 || static_cast<unsigned char>(valid[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(valid[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

platform::Status run_pass(TrafficUpdater& updater) {
  // Both are registered at start-up; missing ones are a programming error.
  if (!updater.app.state_of<commands::SingBoxManager>()) {
    return platform::Error("SingBoxManager is not registered");
  }
  auto monitor = updater.app.state_of<NetworkMonitor>();
  if (!monitor) return platform::Error("NetworkMonitor is not registered");

  const PassView view = read_pass(updater.query, [&] { return monitor->sample_traffic(); });
  // Each change is a round trip to the main thread and a relayout there;
  // the texts change only when a speed or the state does.
  if (std::string tooltip = view.tooltip(); tooltip != updater.tooltip_set) {
    (void)updater.tray.set_tooltip(tooltip);
    updater.tooltip_set = std::move(tooltip);
  }
  if (std::string line = view.menu_line(); line != updater.traffic_line_set) {
    (void)updater.traffic_item.set_text(line);
    updater.traffic_line_set = std::move(line);
  }
  if (auto widget = updater.app.get_window(kWindowLabel)) {
    // Shown on every pass, so a widget that something hid comes back.
    (void)widget->show();
    // Written on every pass; the widget page itself leaves a text or class
    // that did not change alone, so an idle widget is not painted again.
    (void)widget->eval(view.widget_script());
  }
  return {};
}

void run_traffic_updater(TrafficUpdater updater) {
  if (!updater.wait(std::chrono::seconds(2))) return;
  while (updater.wait(std::chrono::seconds(1))) {
    if (auto pass = run_pass(updater); !pass.ok()) {
      std::fprintf(stderr, "[Tray] traffic updater stopped: %s\n", pass.error().message().c_str());
      return;
    }
  }
}

platform::Status start_updater(framework::App& app) {
  auto tray = app.get_tray(tray::kTrayId);
  if (!tray) return platform::Error(std::string("tray icon `") + tray::kTrayId + "` not found");
  auto item = app.get_menu_item(tray::kTrayId, tray::kTrafficItemId);
  if (!item) return platform::Error(std::string("menu item `") + tray::kTrafficItemId + "` not found");
  start_updater(TrafficUpdater{app, *tray, *item});
  return {};
}

void start_updater(TrafficUpdater updater) {
  try {
    std::thread(run_traffic_updater, std::move(updater)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
}

}  // namespace quillon::traffic_widget
