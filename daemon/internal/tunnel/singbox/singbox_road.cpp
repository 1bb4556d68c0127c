// The sing-box road of Connect and its process watcher.
#include "tunnel/engine_start.h"
#include "tunnel/manager_impl.h"
#include "tunnel/singbox/singbox_config.h"
#include "tunnel/singbox/singbox_path.h"

namespace korvald::tunnel {

platform::Status Manager::Impl::connectSingbox(const ServerConfig& cfg, uint64_t id) {
  // A caller's text that cannot be read completely is refused: the engine
  // reads the service's own writing of what was checked, never the text.
  auto prepared = prepareSingboxConfig(log, cfg, policy);
  if (!prepared.ok()) return fail("failed to generate config", prepared.error());

  auto path = writeSingboxConfig(prepared->bytes);
  if (!path.ok()) return fail("failed to write config", path.error());

  auto engineScope = platform::CancelScope::make();
  {
    std::unique_lock lock(mu);
    cancelFunc = engineScope;
  }
  platform::ProcessSpec spec;
  spec.program = getSingboxPath(log, singboxBinary, &cfg);
  spec.args = {"run", "-c", path.value()};
  spec.env = {{"ENABLE_DEPRECATED_OUTBOUND_DNS_RULE_ITEM", "true"}};
  auto child = startEngine(spec, log, engineScope, engineReach);
  if (!child.ok()) {
    engineScope->cancel();
    return fail("failed to start sing-box", child.error());
  }
  {
    std::unique_lock lock(mu);
    singboxProcess = child.value();
  }
  dnsManager->Set(cfg.DNS);

  auto taskScope = platform::CancelScope::make();
  {
    std::unique_lock lock(mu);
    tasksCancel = taskScope;
  }
  const int port = prepared->port;
  tasks.spawn([this, taskScope, port, secret = prepared->secret, id] { pollSingboxStats(taskScope, port, secret, id); });
  tasks.spawn([this, engine = child.value(), taskScope, id] { watchSingbox(engine, taskScope, id); });

  setState(State::Connected, "connected successfully");
  log.info("VPN tunnel established", {{"server", cfg.ServerAddress}, {"assigned_ip", cfg.AssignedIP}});
  return {};
}

void Manager::Impl::watchSingbox(std::shared_ptr<platform::ChildProcess> child,
                                 std::shared_ptr<platform::CancelScope> tasksScope, uint64_t id) {
  int code = child->wait();
  if (code != 0) {
    log.warn("sing-box process exited", {logging::err(describeExit(code))});
  } else {
    log.info("sing-box process exited cleanly");
  }
  // Under the operation lock, so an engine that ends during its own Connect
  // is reported after "connected successfully", never before it.
  if (auto op = lockForTask(id, *tasksScope); op.owns_lock()) {
    tunnel::State now = state.load();
    if (now != State::Disconnected && now != State::Disconnecting) endAfterEngineExit();
  }
  tasksScope->cancel();
}

}  // namespace korvald::tunnel
