/*
 * Shows a small transparent always-on-top window with a web view and refreshes its upload and
 * download speeds once a second. start_updater_round builds the window and view on the calling
 * thread, loads the fixed page and detaches run_round, which keeps one gRPC stub for the process's
 * life. Each second run_round asks the service for its status and diffs the non-loopback interface
 * byte counters, preferring the service's traffic speeds while connected. It posts the resulting
 * script in a heap Update through g_idle_add, so apply runs on the GTK main loop, shows the
 * window, evaluates the script and frees the Update.
 */
#include "anchor_updater.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "daemon/proto/daemon.grpc.pb.h"
#include "platform/interface_table.h"

namespace bench {

namespace {

// The program's widget is 110 x 40 near the bottom right of the screen.
constexpr int kWidgetWidth = 110;
constexpr int kWidgetHeight = 40;

const char* const kWidgetPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><style>"
    "html,body{margin:0;background:transparent;font:11px sans-serif;overflow:hidden}"
    ".widget{padding:2px 6px}.net{color:#1565c0}.vpn{color:#2e7d32}"
    "</style></head><body><div id=\"w\" class=\"widget net\">"
    "<div id=\"u\">0 B/s</div><div id=\"d\">0 B/s</div></div></body></html>";

struct Widget {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// What one pass hands to the main loop.
struct Update {
  Widget* widget;
  std::string script;
};

std::string speed_text(uint64_t bytes_per_second) {
  char out[32];
  if (bytes_per_second < 1024) {
    std::snprintf(out, sizeof out, "%llu B/s", static_cast<unsigned long long>(bytes_per_second));
  } else {
    std::snprintf(out, sizeof out, "%.1f KB/s", static_cast<double>(bytes_per_second) / 1024);
  }
  return out;
}

gboolean apply(gpointer data) {
  // Takes ownership of the Update allocated in run_round, so it is freed when this callback
  // returns.
  std::unique_ptr<Update> update(static_cast<Update*>(data));
  gtk_widget_show(update->widget->window);
  webkit_web_view_evaluate_javascript(update->widget->view, update->script.c_str(),
                                      static_cast<gssize>(update->script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  // Removing the source makes each posted update run exactly once.
  return G_SOURCE_REMOVE;
}

std::shared_ptr<grpc::Channel> service_channel() {
  const char* port = std::getenv("KORVALD_PORT");
  grpc::ChannelArguments args;
  // As the program's status channel: no bandwidth-probe pings after replies.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  return grpc::CreateCustomChannel(std::string("127.0.0.1:") + (port ? port : "50051"),
                                   grpc::InsecureChannelCredentials(), args);
}

// Sums the counters of every non-loopback interface, and gives 0 when the interface table is
// unavailable.
uint64_t machine_bytes(bool sent) {
  uint64_t sum = 0;
  if (auto table = platform::net::interface_table()) {
    for (const auto& row : *table) {
      if (!row.loopback) sum += sent ? row.sent_bytes : row.received_bytes;
    }
  }
  return sum;
}

void run_round(Widget* widget) {
  auto stub = korvald::Korvald::NewStub(service_channel());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  uint64_t last_sent = machine_bytes(true), last_received = machine_bytes(false);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // A fresh context per call, since a gRPC ClientContext cannot be reused across calls.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    korvald::StatusResponse status;
    // A failed or timed-out call counts as not connected, so the widget falls back to the local
    // counters and the "net" class.
    const bool connected = stub->GetStatus(&context, korvald::StatusRequest(), &status).ok() &&
                           status.state() == korvald::CONNECTION_STATE_CONNECTED;
    const uint64_t sent = machine_bytes(true), received = machine_bytes(false);
    // If a counter went backwards, for example because an interface disappeared, the speed is 0
    // rather than a huge wrapped unsigned difference.
    uint64_t up = sent >= last_sent ? sent - last_sent : 0;
    uint64_t down = received >= last_received ? received - last_received : 0;
    last_sent = sent;
    last_received = received;
    if (connected && status.has_traffic()) {
      up = status.traffic().upload_speed();
      down = status.traffic().download_speed();
    }
    // The try/catch keeps a page that is not loaded yet, or is missing an element, from raising a
    // script error.
    auto* update = new Update{widget, "try{document.getElementById('u').textContent='" + speed_text(up) +
                                          "';document.getElementById('d').textContent='" + speed_text(down) +
                                          "';document.getElementById('w').className='widget " +
                                          (connected ? "vpn" : "net") + "';}catch(e){}"};
    // GTK and WebKit calls must run on the main loop, so the worker thread only hands over the
    // Update.
    g_idle_add(apply, update);
  }
}

}  // namespace

void start_updater_round(WebKitWebView* main_view) {
  auto* widget = new Widget;  // lives as long as the process
  widget->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = GTK_WINDOW(widget->window);
  gtk_window_set_title(window, "Traffic Monitor");
  gtk_window_set_default_size(window, kWidgetWidth, kWidgetHeight);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_focus_on_map(window, FALSE);
  // Places the window at x = 1920 - 110 - 240 = 1570 and y = 1080 - 40 - 4 = 1036.
  gtk_window_move(window, 1920 - kWidgetWidth - 240, 1080 - kWidgetHeight - 4);
  // An RGBA visual lets the window's transparent background show through; without one the default
  // visual is kept.
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget->window))) {
    gtk_widget_set_visual(widget->window, visual);
  }
  gtk_widget_set_app_paintable(widget->window, TRUE);
  widget->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main_view, "settings",
                                              webkit_web_view_get_settings(main_view), nullptr));
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(widget->view, &clear);
  gtk_widget_set_size_request(GTK_WIDGET(widget->view), kWidgetWidth, kWidgetHeight);
  gtk_container_add(GTK_CONTAINER(widget->window), GTK_WIDGET(widget->view));
  webkit_web_view_load_html(widget->view, kWidgetPage, nullptr);
  gtk_widget_show_all(widget->window);
  // The detached thread shares the Widget with the main loop.
  std::thread(run_round, widget).detach();
}

}  // namespace bench
