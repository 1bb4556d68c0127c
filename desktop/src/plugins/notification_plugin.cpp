/*
 * Answers the page-side notification API. "notify", "show" and "batch" turn their JSON into
 * Notification values for the sink, and every other known operation gets a fixed answer so the
 * page's call settles. handle returns false for unknown operations and does not answer them here.
 */
#include "notification_plugin.h"

#include <cstdio>
#include <set>

#include "framework/invoke.h"

namespace quillon::plugins {
namespace {

using Json = nlohmann::json;

Notification from_json(const Json& value) {
  Notification n;
  // Non-objects, missing fields and non-string fields all leave empty strings: {"title": 5,
  // "body": "x"} gives an empty title and the body "x".
  if (!value.is_object()) return n;
  if (auto title = value.find("title"); title != value.end() && title->is_string()) n.title = *title;
  if (auto body = value.find("body"); body != value.end() && body->is_string()) n.body = *body;
  return n;
}

class NotificationPlugin : public framework::Plugin {
 public:
  explicit NotificationPlugin(NotificationSink sink) : sink_(std::move(sink)) {}

  std::string name() const override { return "notification"; }

  bool handle(const std::string& op, framework::Invocation& call) override {
    // Built once, on the first call to handle.
    static const std::set<std::string, std::less<>> kAnswerNull = {
        "cancel", "create_channel", "delete_channel", "register_action_types", "register_listener", "remove_active"};
    static const std::set<std::string, std::less<>> kAnswerEmptyList = {"get_active", "get_pending", "list_channels"};
    const Json& args = call.args();
    if (op == "notify" || op == "show") {
      // The page-side API sends the options either whole or under "options".
      sink_(from_json(args.contains("options") ? args["options"] : args));
      call.resolve(nullptr);
    } else if (op == "batch") {
      // Without an array under "notifications" nothing is shown, yet the call still answers null.
      if (auto list = args.find("notifications"); list != args.end() && list->is_array()) {
        for (const auto& item : *list) sink_(from_json(item));
      }
      call.resolve(nullptr);
    } else if (op == "is_permission_granted") {
      call.resolve(true);
    } else if (op == "request_permission" || op == "permission_state") {
      call.resolve("granted");
    } else if (op == "check_permissions") {
      call.resolve(Json{{"display", "granted"}});
    } else if (kAnswerEmptyList.count(op)) {
      call.resolve(Json::array());
    } else if (kAnswerNull.count(op)) {
      call.resolve(nullptr);
    } else {
      // The call is left unanswered here; handle returns true only for operations it resolved.
      return false;
    }
    return true;
  }

 private:
  NotificationSink sink_;
};

}  // namespace

void print_notification(const Notification& notification) {
  std::fprintf(stderr, "[Notification] %s: %s\n", notification.title.c_str(), notification.body.c_str());
}

std::unique_ptr<framework::Plugin> make_notification_plugin(NotificationSink sink) {
  return std::make_unique<NotificationPlugin>(std::move(sink));
}

}  // namespace quillon::plugins
