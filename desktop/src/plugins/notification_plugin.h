#pragma once
// The plugin "notification": desktop notifications. Nothing in the program
// sends one; the plugin answers the page-side API so that a call settles.
#include <functional>
#include <memory>
#include <string>

#include "framework/plugin.h"

namespace quillon::plugins {

/// One notification as the page asked for it.
struct Notification {
  std::string title;
  std::string body;
};

/// Shows a notification.
using NotificationSink = std::function<void(const Notification&)>;

/// Writes the notification as one "[Notification] " line to standard error.
void print_notification(const Notification& notification);

/// The notification plugin. `notify` and `show` hand {title, body} to
/// `sink`, `batch` each of its `notifications`; the permission queries
/// answer granted; pending, active and channel lists are empty; the other
/// operations of the page-side API answer null.
std::unique_ptr<framework::Plugin> make_notification_plugin(NotificationSink sink = print_notification);

}  // namespace quillon::plugins
