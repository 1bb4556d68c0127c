#include "lifecycle.h"

#include <cstdio>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "singbox.h"
#include "traffic_updater.h"
#include "traffic_widget.h"
#include "tray_menu.h"

namespace quillon::shell {

void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  // Other threads (the runtime's workers, the updater) may still be inside
  // a call; nothing of theirs needs unwinding.
  std::_Exit(101);
}

void end_process(int code) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  std::fflush(nullptr);
  std::_Exit(code);
}

platform::Status setup_tray(framework::App& app) {
  if (auto tray = tray::setup(app); !tray) return tray.error();
  traffic_widget::create_window(app);
  return traffic_widget::start_updater(app);
}

void on_window_event(framework::Window& window, framework::WindowEvent& event) {
  if (event.kind() != framework::WindowEvent::Kind::close_requested) return;
  event.prevent_close();
  if (window.label() == traffic_widget::kWindowLabel) return;
  (void)window.hide();
}

void on_run_event(framework::App& app, framework::RunEvent& event) {
  if (event.kind() != framework::RunEvent::Kind::exit) return;
  std::fprintf(stderr, "[VPN-CORE] App exiting \u2014 cleaning up proxy...\n");
  auto manager = app.state_of<commands::SingBoxManager>();
  if (!manager) stop("state SingBoxManager is not registered");
  // Blocks the main thread until the service answers or the disconnect's
  // deadline passes: the loop has ended and nothing else is left to serve.
  (void)manager->disconnect();
  commands::SingBoxManager::cleanup_proxy_on_exit();
  std::fprintf(stderr, "[VPN-CORE] Cleanup complete\n");
  std::fflush(stderr);
}

}  // namespace quillon::shell
