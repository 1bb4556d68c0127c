/*
 * Runs the daemon as a Windows service and chooses between service mode and console mode.
 * vpnService::Execute reports start-up, runs the RPC server on a ServeTask, and then takes control
 * requests until Stop or Shutdown. runService asks ServiceHooks for the session kind and then
 * either calls runInteractive or hands a vpnService to the dispatcher.
 */
#include "service_windows.h"

#include <optional>

#include <fmt/format.h>

namespace korvald::startup {

namespace svc = platform::service;

svc::ExitCode vpnService::Execute(const std::vector<std::string>&, svc::ChangeRequests& requests,
                                  svc::StatusReports& changes) {
  changes.report({svc::State::StartPending});
  // Held in an optional so the serve thread is joined by reset at a chosen point, before Stopped
  // is reported.
  std::optional<ServeTask> serve(std::in_place, srv_, ctx_, log_);
  changes.report({svc::State::Running, svc::kAcceptStop | svc::kAcceptShutdown});

  for (;;) {
    svc::ChangeRequest request = requests.receive();
    switch (request.cmd) {
      case svc::Cmd::Interrogate:
        changes.report(request.current_status);
        break;
      case svc::Cmd::Stop:
      case svc::Cmd::Shutdown:
        changes.report({svc::State::StopPending});
        // The tunnel goes down before ctx_ is cancelled, so Disconnect runs with a live context; a
        // Disconnect error is ignored and the stop continues.
        if (!tunnelMgr_.IsDisconnected()) {
          log_.info("disconnecting active tunnel before service shutdown");
          (void)tunnelMgr_.Disconnect(ctx_);
        }
        ctx_->cancel();
        srv_.Stop();
        // Joins the serve thread; Serve returns because Stop was called just before.
        serve.reset();
        changes.report({svc::State::Stopped});
        return {false, 0};
      default:
        // For example, Pause is logged as "unexpected control request #2"; the loop keeps running.
        log_.warn(fmt::format("unexpected control request #{}", static_cast<uint32_t>(request.cmd)));
        break;
    }
  }
}

platform::Status runService(const Context& ctx, RpcServer& srv, TunnelControl& tunnelMgr,
                            const logging::Logger& log, const ServiceHooks& hooks) {
  platform::Result<bool> interactive = hooks.is_interactive_session();
  // A failed session check is returned before anything is logged, even with force_interactive set.
  if (!interactive) return interactive.error();
  if (*interactive || hooks.force_interactive) {
    return runInteractive(ctx, srv, tunnelMgr, log, *hooks.notifications);
  }

  log.info("running as Windows Service");
  vpnService service(ctx, srv, tunnelMgr, log);
  return hooks.dispatch("korvald", service);
}

}  // namespace korvald::startup
