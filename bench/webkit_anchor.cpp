// The benchmarks' anchor: the least a WebKitGTK program can be that shows
// what the desktop program's window must show. One GTK 3 window of the main
// window's size with one web view, the program's own web settings (its web
// context's data folders and memory poll, no accelerated compositing on a
// GL that the CPU draws) and nothing else: no bridge, no scripts of its own
// beyond the page's, no tray, and no second window unless --updater.
//
//   webkit_anchor [--page FOLDER] [--clock] [--poll MS] [--updater]
//
// Without options it shows a blank page (about:blank). --clock shows a page
// whose one short text (a duration, "00:00:01") changes every second;
// --poll MS makes that page ask the program every MS milliseconds for a
// small JSON answer, which the program gives at once and the page reads.
// With --page it serves FOLDER's files on quillon://app/ and shows
// quillon://app/index.html, the address the desktop program shows its main
// page at. --updater adds the traffic updater's round every second beside
// any of these (anchor_updater.h): the widget window, one status call to the
// service, the interface counters and the widget's script. Prints "READY"
// once the first load has finished; runs until it is ended.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "anchor_updater.h"
#include "gtk_internal.h"

namespace {

std::string folder;

const char* mime_type_of(const std::string& path) {
  auto ends = [&](const char* tail) {
    return path.size() >= std::strlen(tail) && path.compare(path.size() - std::strlen(tail), std::string::npos, tail) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  // Only this folder's own files: nothing with "..".
  if (path.empty() || path == "/") path = "/index.html";
  gchar* contents = nullptr;
  gsize length = 0;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents((folder + path).c_str(), &contents, &length, nullptr)) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime_type_of(path));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static bool said = false;
  if (event == WEBKIT_LOAD_FINISHED && !said) {
    said = true;
    std::printf("READY\n");
    std::fflush(stdout);
  }
}

// The answer to the page's question: as small as a status.
gboolean on_question(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), R"({"ok":true,"value":{"state":"connected"}})");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// A page with one short text, rewritten each second when `clock`, and a
// question to the program every `poll_ms` when that is above 0.
std::string clock_page(bool clock, long poll_ms) {
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
      "<body style=\"margin:0;background:#0f1117;color:#e6e8ee;font:14px sans-serif\">"
      "<span id=\"t\">00:00:00</span><script>";
  if (clock) {
    page +=
        "var start=Date.now();function two(n){return (n<10?'0':'')+n;}"
        "setInterval(function(){var s=Math.floor((Date.now()-start)/1000);"
        "document.getElementById('t').textContent=two(Math.floor(s/3600))+':'+two(Math.floor(s/60)%60)+':'+two(s%60);"
        "},1000);";
  }
  if (poll_ms > 0) {
    page += "setInterval(function(){window.webkit.messageHandlers.anchor.postMessage('{\"cmd\":\"status\"}')"
            ".then(function(text){JSON.parse(text);});}," +
            std::to_string(poll_ms) + ");";
  }
  return page + "</script></body></html>";
}

// The desktop program's web context: data and caches in folders of their
// own, the same memory poll.
WebKitWebContext* program_like_context() {
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), "quillon-anchor", nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), "quillon-anchor", nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                   "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, quillon::framework::kMemoryPollSeconds);
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  bool clock = false;
  bool updater = false;
  long poll_ms = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--page") == 0 && i + 1 < argc) {
      folder = argv[++i];
    } else if (std::strcmp(argv[i], "--clock") == 0) {
      clock = true;
    } else if (std::strcmp(argv[i], "--poll") == 0 && i + 1 < argc) {
      poll_ms = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--updater") == 0) {
      updater = true;
    } else {
      std::fprintf(stderr, "usage: webkit_anchor [--page FOLDER] [--clock] [--poll MS] [--updater]\n");
      return 2;
    }
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = program_like_context();
  if (!folder.empty()) {
    webkit_web_context_register_uri_scheme(context, "quillon", serve, nullptr, nullptr);
  }
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (poll_ms > 0) {
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "anchor", nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::anchor", G_CALLBACK(on_question), nullptr);
  }
  WebKitSettings* settings = webkit_settings_new();
  if (quillon::framework::display_gl_is_software()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "WebKit anchor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            manager, "settings", settings, nullptr));
  g_object_unref(manager);
  g_object_unref(settings);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  if (updater) bench::start_updater_round(view);
  if (!folder.empty()) {
    webkit_web_view_load_uri(view, "quillon://app/index.html");
  } else if (clock || poll_ms > 0) {
    webkit_web_view_load_html(view, clock_page(clock, poll_ms).c_str(), nullptr);
  } else {
    webkit_web_view_load_uri(view, "about:blank");
  }
  gtk_main();
  return 0;
}
