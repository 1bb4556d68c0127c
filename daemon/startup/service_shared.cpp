/*
 * ServeTask runs the server's Serve on its own thread, and a fatal log ends the process if Serve
 * fails. runInteractive starts that task, then blocks on a notification queue until a shutdown
 * signal arrives. It disconnects a tunnel still active and stops the server. ServeTask's
 * destructor then joins the thread as runInteractive returns.
 */
#include "service_shared.h"

namespace korvald::startup {

ServeTask::ServeTask(RpcServer& srv, const Context& ctx, const logging::Logger& log)
    : thread_([&srv, ctx, log] {
        platform::Status served = srv.Serve(ctx);
        if (!served) log.fatal("gRPC server exited with error", {logging::err(served.error())});
      }) {}

ServeTask::~ServeTask() {
  if (thread_.joinable()) thread_.join();
}

platform::Status runInteractive(const Context& ctx, RpcServer& srv, TunnelControl& tunnelMgr,
                                const logging::Logger& log, ShutdownNotifications& notifications) {
  ServeTask serve(srv, ctx, log);

  auto queue = std::make_shared<NotificationQueue>();
  notifications.notify(queue);
  std::string signal = queue->wait();
  log.info("received shutdown signal", {{"signal", signal}});

  if (!tunnelMgr.IsDisconnected()) {
    log.info("disconnecting active tunnel before shutdown");
    platform::Status disconnected = tunnelMgr.Disconnect(ctx);
    if (!disconnected) log.error("error during tunnel disconnect", {logging::err(disconnected.error())});
  }
  // Stop comes before return, where the destructor of serve joins the thread running Serve.
  srv.Stop();
  return {};
}

}  // namespace korvald::startup
