#pragma once
// What the updater's tests share: an application on the headless backend
// with the tray, the widget and the two registered states.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "headless_fixture.h"
#include "network_monitor.h"
#include "singbox.h"
#include "traffic_updater.h"
#include "traffic_widget.h"
#include "tray_menu.h"

namespace quillon::traffic_widget::testing {

/// HOME in a folder of its own while SingBoxManager is made, so that its
/// folders and sentinel check stay out of the machine's own home.
inline std::shared_ptr<commands::SingBoxManager> manager_in_temp_home() {
  static const std::string home = [] {
    auto dir = std::filesystem::temp_directory_path() / ("quillon-updater-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir.string();
  }();
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", home.c_str(), 1);
  auto manager = std::make_shared<commands::SingBoxManager>(commands::SingBoxManager::create());
  if (old) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  return manager;
}

/// A sample with these two texts.
inline network_monitor::NetworkSample sample_of(std::string up, std::string down) {
  network_monitor::NetworkSample sample;
  sample.upload_display = std::move(up);
  sample.download_display = std::move(down);
  return sample;
}

/// Counters that grow by 2 KiB down and 1 KiB up per reading, one second
/// apart.
inline std::shared_ptr<network_monitor::NetworkMonitor> steady_monitor() {
  struct Feed {
    uint64_t n = 0;
    std::chrono::steady_clock::time_point now{};
  };
  auto feed = std::make_shared<Feed>();
  return std::make_shared<network_monitor::NetworkMonitor>(
      [feed]() -> std::optional<network_monitor::ByteCounters> {
        ++feed->n;
        return network_monitor::ByteCounters{feed->n * 2048, feed->n * 1024};
      },
      [feed] { return feed->now += std::chrono::milliseconds(500); });
}

/// The shell's start-up as far as the updater needs it: states registered,
/// then the tray and the widget made by the setup hook.
struct ShellParts {
  bool register_manager = true;
  bool register_monitor = true;
  bool create_widget = true;
};

inline framework::Builder shell_builder(const ShellParts& parts) {
  framework::Builder builder;
  if (parts.register_manager) builder.manage(manager_in_temp_home());
  if (parts.register_monitor) builder.manage(steady_monitor());
  builder.setup([parts](framework::App& app) -> platform::Status {
    if (auto tray = tray::setup(app); !tray.ok()) return tray;
    if (parts.create_widget) create_window(app);
    return {};
  });
  return builder;
}

/// The updater for a running app, with the given service query.
inline TrafficUpdater updater_for(framework::App& app, ServiceQuery query) {
  return TrafficUpdater{app, *app.get_tray(tray::kTrayId), *app.get_menu_item(tray::kTrayId, tray::kTrafficItemId),
                        std::move(query), [](std::chrono::milliseconds) { return true; }};
}

/// The text of the tray's traffic line.
inline std::string traffic_line(framework::HeadlessBackend& backend) {
  return std::get<framework::MenuItemSettings>(backend.tray(tray::kTrayId)->menu[1]).text;
}

}  // namespace quillon::traffic_widget::testing
