#pragma once
// The traffic updater: a plain thread that once a second asks the service
// whether its tunnel is up, picks the speed texts (the service's while a
// tunnel is up and it has figures, else the network monitor's) and writes
// them into the tray tooltip, the tray's traffic line and the widget page.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "network_monitor.h"
#include "platform/result.h"
#include "records.h"
#include "status_mappers.h"

namespace quillon::traffic_widget {

/// Waits the given time. The updater's own wait always answers true; a
/// test's wait answers false to end the updater.
using Wait = std::function<bool(std::chrono::milliseconds)>;

/// Sleeps, then answers true.
bool sleep_and_go_on(std::chrono::milliseconds duration);

/// The service question of a pass: the status and the traffic figures of
/// one reply.
using ServiceQuery = std::function<platform::Result<commands::SingBoxReading>()>;

/// query_singbox_reading, run to completion on the shared task runtime while
/// the calling thread waits.
ServiceQuery service_query();

/// What one pass shows.
struct PassView {
  bool connected = false;
  std::string upload;
  std::string download;

  /// "vpn" when connected, else "net".
  std::string_view mode() const;
  /// "↑ UPLOAD  ↓ DOWNLOAD".
  std::string menu_line() const;
  /// "Aurelix — VPN" or "Aurelix — Internet", a line feed, the menu line.
  std::string tooltip() const;
  /// The script that sets the texts of `u` and `d` and the classes of `w`
  /// and `ind` in the widget page; the values go in as JavaScript string
  /// text.
  std::string widget_script() const;
};

/// One pass's questions, in order: the service; the network sample (always).
/// When the tunnel is connected the reply's traffic texts are used if it has
/// an upload text, else the sample's. A failed query counts as not connected.
PassView read_pass(const ServiceQuery& query, const std::function<network_monitor::NetworkSample()>& sample);

/// `text` as the body of a single-quoted JavaScript string: backslash,
/// quotes, control characters and line separators escaped, ill-formed UTF-8
/// replaced. Texts of digits, points, blanks, letters and "/" stay as they are.
std::string js_string_body(std::string_view text);

/// What the updater thread owns for its whole life.
struct TrafficUpdater {
  framework::App app;
  /// The tray icon "main".
  framework::TrayIcon tray;
  /// The tray menu's traffic line.
  framework::MenuItem traffic_item;
  ServiceQuery query = service_query();
  Wait wait = sleep_and_go_on;
  /// The tooltip and traffic line last set; a pass sets only what changed.
  std::string tooltip_set{};
  std::string traffic_line_set{};
};

/// One pass: reads as read_pass, with the registered NetworkMonitor, then
/// sets the tooltip and the traffic line, each only when it differs from the
/// one set last, and, when the widget exists, shows it and evaluates the
/// script in it (outcomes ignored). Fails, before
/// asking anything, when SingBoxManager or NetworkMonitor is not registered.
platform::Status run_pass(TrafficUpdater& updater);

/// Waits 2 s, then repeats: wait 1 s, one pass. Ends only when the wait
/// answers false or a pass fails (which it reports on standard error).
void run_traffic_updater(TrafficUpdater updater);

/// Starts the updater thread for the application's tray icon and traffic
/// line; nobody waits for it. Fails when the tray icon or its traffic line
/// does not exist; a thread that cannot be started ends the program.
platform::Status start_updater(framework::App& app);
/// The same with the given parts.
void start_updater(TrafficUpdater updater);

}  // namespace quillon::traffic_widget
