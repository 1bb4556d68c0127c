// The sing-box road of Connect and its process watcher.
#include <nlohmann/json.hpp>

#include "tunnel/engine_start.h"
#include "tunnel/free_port.h"
#include "tunnel/manager_impl.h"
#include "tunnel/singbox_config.h"
#include "tunnel/singbox_path.h"

namespace korvald::tunnel {
namespace {

// The configuration with the service's controller, and its port. A caller's
// text that is no JSON at all goes to the engine unchanged (the engine then
// fails and the watcher reports it); JSON that the engine could read but the
// injection could not is refused, since it would reach the engine without
// the settings removed that it must not be given.
platform::Result<PreparedSingboxConfig> withController(const logging::Logger& log, std::string bytes,
                                                      const EnginePolicy& policy) {
  int port = kFallbackControllerPort;
  if (auto free = getFreePort(); free.ok()) {
    port = free.value();
  } else {
    log.warn("failed to find free port for clash API, falling back to 9090", {logging::err(free.error())});
  }
  auto injected = injectController(log, bytes, port, policy);
  if (injected.ok()) return PreparedSingboxConfig{std::move(injected.value()), port};
  if (nlohmann::json::accept(bytes, /*ignore_comments=*/true)) return injected.error();
  return PreparedSingboxConfig{std::move(bytes), port};
}

}  // namespace

platform::Status Manager::Impl::connectSingbox(const ServerConfig& cfg, uint64_t id) {
  std::string bytes;
  if (!cfg.RawSingboxConfig.empty()) {
    bytes = patchDNSToUDP(log, cfg.RawSingboxConfig);
  } else {
    auto generated = generateSingboxConfig(cfg);
    if (!generated.ok()) return fail("failed to generate config", generated.error());
    bytes = std::move(generated.value());
  }
  auto prepared = withController(log, std::move(bytes), policy);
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
  auto child = startEngine(spec, log, engineScope);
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
  tasks.spawn([this, taskScope, port, id] { pollSingboxStats(taskScope, port, id); });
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
    if (now != State::Disconnected && now != State::Disconnecting) setState(State::Disconnected, "process exited unexpectedly");
  }
  tasksScope->cancel();
}

}  // namespace korvald::tunnel
