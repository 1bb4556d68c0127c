#include <libsoup/soup.h>

#include <string>

#include "framework/json_limits.h"
#include "framework/origin.h"
#include "gtk_internal.h"

namespace quillon::framework {

namespace {

// ---- pages from the asset table ----

void serve_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkBackend::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = nullptr;
  if (uri && origin_of(uri) == kAppOrigin && impl->config.assets) {
    asset = impl->config.assets->resolve(path ? path : "");
  }
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The table's bytes live as long as the program, so the stream borrows them.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                             static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  std::string mime(asset->mime_type);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  if (!impl->config.content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", impl->config.content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- the pages' script dialogs ----

// alert, confirm and prompt in a dialog titled with the program's name;
// WebKit's own would be titled "JavaScript - " and the page's address.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  const auto* impl = static_cast<const GtkBackend::Impl*>(data);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const bool asks = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWidget* box = gtk_message_dialog_new(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
                                          static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          asks ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          asks ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                          webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), impl->config.product_name.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry);
    gtk_widget_show(entry);
  }
  const bool confirmed = gtk_dialog_run(GTK_DIALOG(box)) == GTK_RESPONSE_OK;
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, confirmed);
  } else if (entry != nullptr && confirmed) {
    webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
  }
  gtk_widget_destroy(box);
  return TRUE;
}

// ---- the command channel ----

// Holds the page's pending reply until the core answers, once.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    if (!sent_) send(Answer(platform::Error("command ended without an answer")));
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const Answer& answer) {
    if (sent_) return;
    sent_ = true;
    nlohmann::json envelope = answer.ok() ? nlohmann::json{{"ok", true}, {"value", answer.value()}}
                                          : nlohmann::json{{"ok", false}, {"error", answer.error().message()}};
    auto text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool sent_ = false;
};

gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* record = static_cast<GtkWindowRecord*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  auto refuse = [&](const std::string& why) { pending->send(Answer(platform::Error(why))); };

  nlohmann::json message;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    auto parsed = parse_json(text ? text : "");
    g_free(text);
    if (!parsed) {
      refuse("invalid command call: " + parsed.error().message());
      return TRUE;
    }
    message = std::move(*parsed);
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    refuse("invalid command call");
    return TRUE;
  }
  std::string command = message["cmd"];
  // The label is this web view's; the origin is the one the web view shows
  // in its main frame. The relay's view of its own frame must agree: a call
  // that does not come from the top frame of an application page is refused.
  const char* uri = webkit_web_view_get_uri(record->view);
  std::string page_origin = origin_of(uri ? uri : "");
  const auto& frame = message.contains("frame") ? message["frame"] : nlohmann::json();
  bool top_frame = frame.is_object() && frame.value("top", false) == true;
  bool frame_is_app = frame.is_object() && frame.contains("origin") && frame["origin"].is_string() &&
                      frame["origin"].get<std::string>() == kAppOrigin;
  if (!top_frame || !frame_is_app || page_origin != kAppOrigin) {
    refuse("command " + command + " refused: not called from the top frame of an application page");
    return TRUE;
  }
  nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
  record->impl->host->on_invoke(InvokeMessage{command, std::move(args), record->label, page_origin},
                                [pending](Answer answer) { pending->send(answer); });
  return TRUE;
}

// ---- the navigation lock ----

bool may_show(const char* uri) {
  if (!uri) return false;
  std::string text(uri);
  return origin_of(text) == kAppOrigin || text == "about:blank" || text == "about:srcdoc";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // Nothing opens a new window or hands an address elsewhere here;
      // links that should leave go through the shell plugin's open.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // The request does not tell main frame from subframe here, so every
      // frame is held to the application's own pages.
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      auto* request = webkit_navigation_action_get_request(action);
      if (!may_show(webkit_uri_request_get_uri(request))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      auto* request = webkit_response_policy_decision_get_request(response_decision);
      if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision) &&
          !may_show(webkit_uri_request_get_uri(request))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
  }
  return FALSE;
}

void add_top_frame_script(WebKitUserContentManager* manager, const char* source, const char* world) {
  const gchar* const allow[] = {"quillon://app/*", nullptr};
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow, nullptr)
            : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

WebKitWebContext* make_web_context(GtkBackend::Impl& impl) {
  // Local storage and caches belong to the application's identifier.
  std::string id = impl.config.identifier.empty() ? "quillon" : impl.config.identifier;
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                   "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  // The web process measures its own memory at every poll by reading its
  // whole page map: on the main window's process that is some 40 ms of CPU,
  // which at WebKit's default of every 30 s is most of what an idle window
  // costs. The program's own pages do not grow while idle, so a slower
  // poll still catches growth well before it matters.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), serve_app_request, &impl, nullptr);
  return context;
}

WebKitWebView* make_web_view(GtkBackend::Impl& impl, GtkWindowRecord& record, const WindowSettings& window) {
  const bool transparent = window.transparent;
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  add_top_frame_script(manager, bridge_page_script(), nullptr);
  add_top_frame_script(manager, bridge_relay_script(), kBridgeWorld);
  for (const auto& script : impl.config.init_scripts) add_top_frame_script(manager, script.c_str(), nullptr);
  // Without a compositor a transparent window shows black where the page
  // leaves it clear: the page is told so that it can paint its own
  // background (the attribute data-transparent="unavailable" on its root).
  if (transparent && !gdk_screen_is_composited(gdk_screen_get_default())) {
    add_top_frame_script(manager,
                         "document.addEventListener('DOMContentLoaded',function(){"
                         "document.documentElement.setAttribute('data-transparent','unavailable');});",
                         nullptr);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandler, kBridgeWorld);
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_invoke_message), &record);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, window.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // On a GL that the CPU draws, compositing the window again for every small
  // change (the connection clock each second) costs a fifth of a core; the
  // page has no motion that needs it, so it is painted without.
  if (display_gl_is_software()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  // Every window of the program shares one web process: a view related to
  // a live one is served by that view's process instead of a new one.
  WebKitWebView* related = nullptr;
  for (const auto& [label, other] : impl.windows) {
    if (other && other->view) {
      related = other->view;
      break;
    }
  }
  auto* view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                      "user-content-manager", manager, "settings", settings,
                                                      nullptr))
                       : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context,
                                                      "user-content-manager", manager, "settings", settings,
                                                      nullptr));
  g_object_unref(manager);
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // The web view takes dropped files as a drag destination of its own.
  if (!window.file_drop) gtk_drag_dest_unset(GTK_WIDGET(view));
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), &impl);
  if (transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else if (window.background_color) {
    const unsigned rgb = *window.background_color;
    GdkRGBA colour{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1};
    webkit_web_view_set_background_color(view, &colour);
  }
  return view;
}

}  // namespace quillon::framework
