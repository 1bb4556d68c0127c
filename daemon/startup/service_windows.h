#pragma once
// Service mode under the service control manager, and the choice between it
// and console mode.
#include <functional>
#include <string>
#include <vector>

#include "platform/service_control.h"
#include "service_shared.h"

namespace korvald::startup {

/// The service's handler: serves until the manager sends Stop or Shutdown.
class vpnService : public platform::service::Handler {
 public:
  vpnService(Context ctx, RpcServer& srv, TunnelControl& tunnelMgr, logging::Logger log)
      : ctx_(std::move(ctx)), srv_(srv), tunnelMgr_(tunnelMgr), log_(std::move(log)) {}

  /// Reports start pending, starts serving, reports running (accepting Stop
  /// and Shutdown), then takes requests one at a time until Stop or
  /// Shutdown. Returns no service-specific code and exit code 0.
  platform::service::ExitCode Execute(const std::vector<std::string>& args,
                                      platform::service::ChangeRequests& requests,
                                      platform::service::StatusReports& changes) override;

 private:
  Context ctx_;
  RpcServer& srv_;
  TunnelControl& tunnelMgr_;
  logging::Logger log_;
};

/// How runService learns the session kind and reaches the service manager;
/// the defaults are the platform's.
struct ServiceHooks {
  /// -interactive: console mode whatever the session.
  bool force_interactive = false;
  std::function<platform::Result<bool>()> is_interactive_session = platform::service::is_interactive_session;
  std::function<platform::Status(const std::string&, platform::service::Handler&)> dispatch =
      platform::service::run;
  ShutdownNotifications* notifications = &processSignals();
};

/// Console mode in an interactive session or with -interactive, else hands
/// the process to the service manager as the service "korvald". Failing to
/// decide the session kind, or a process the manager did not start, is the
/// error returned.
platform::Status runService(const Context& ctx, RpcServer& srv, TunnelControl& tunnelMgr,
                            const logging::Logger& log, const ServiceHooks& hooks = {});

}  // namespace korvald::startup
