#pragma once
// The anchor's traffic round: the least the desktop program's updater can
// do once a second. A second small always-on-top window whose web view is
// related to the main one (one web process serves both) shows a tiny widget
// page; a thread asks the service for its status once a second on one
// shared connection, reads the interface counters, then on the main loop
// shows the widget and evaluates a script that sets two texts and a class.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace bench {

/// Creates the widget window beside `main_view` (its view related to it,
/// with the same settings) and starts the round's thread, which runs until the process ends. The
/// service is 127.0.0.1 on KORVALD_PORT, else 50051.
void start_updater_round(WebKitWebView* main_view);

}  // namespace bench
