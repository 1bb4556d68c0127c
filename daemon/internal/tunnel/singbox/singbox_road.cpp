// The sing-box road of Connect and its process watcher.
#include <fmt/format.h>

#include <algorithm>

#include "tunnel/engine_start.h"
#include "tunnel/manager_impl.h"
#include "tunnel/singbox/line_stream.h"
#include "tunnel/singbox/singbox_config.h"
#include "tunnel/singbox/singbox_path.h"

namespace korvald::tunnel {

platform::Status Manager::Impl::connectSingbox(const std::shared_ptr<platform::CancelScope>& ctx,
                                              const ServerConfig& cfg, uint64_t id, const std::string& gateway) {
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
  auto lines = std::make_shared<EngineLines>();
  if (auto held = ipv6Hold.hold(policy.leakGuard, singboxIPv6Allowed(prepared->bytes, cfg.ServerAddress), log);
      !held.ok()) {
    engineScope->cancel();
    return fail("failed to hold IPv6 beside the tunnel", held.error());
  }
  auto child = startEngine(spec, log, engineScope, engineReach, {}, nullptr, lines);
  if (!child.ok()) {
    engineScope->cancel();
    return fail("failed to start sing-box", child.error());
  }
  {
    std::unique_lock lock(mu);
    singboxProcess = child.value();
  }
  // The tunnel is up once the engine answers on its controller; one that
  // ends before is no connection.
  if (auto up = waitForSingbox(ctx, child.value(), prepared->port, prepared->secret, *lines); !up.ok()) {
    engineScope->cancel();
    child.value()->kill();
    (void)engineEnded(child.value(), timings.disconnectSettle);
    return fail("failed to start sing-box", up.error());
  }
  const bool wireguard = usesWireguardRoad(cfg);
  if (wireguard) {
    if (auto routed = setUpWireguardInterface(ctx, child.value(), cfg, gateway); !routed.ok()) {
      return fail("failed to route into the tunnel", routed.error());
    }
  }
  dnsManager->Set(cfg.DNS);

  auto taskScope = platform::CancelScope::make();
  {
    std::unique_lock lock(mu);
    tasksCancel = taskScope;
  }
  const int port = prepared->port;
  // The endpoint's own packets never pass the engine's router, whose
  // controller would count nothing: its interface counts them.
  if (wireguard) {
    tasks.spawn([this, taskScope, id] { pollInterfaceStats(taskScope, kWireguardInterfaceName, id); });
  } else {
    tasks.spawn([this, taskScope, port, secret = prepared->secret, id] { pollSingboxStats(taskScope, port, secret, id); });
  }
  tasks.spawn([this, engine = child.value(), taskScope, id] { watchSingbox(engine, taskScope, id); });
  if (!timings.tunnelCheckUrl.empty()) {
    std::string tag = findVPNOutboundTag(nlohmann::json::parse(prepared->bytes, nullptr, false));
    tasks.spawn([this, taskScope, port, secret = prepared->secret, tag, id] {
      checkSingboxTunnel(taskScope, port, secret, tag, id);
    });
  }

  setState(State::Connected, "connected successfully");
  log.info("VPN tunnel established", {{"server", cfg.ServerAddress}, {"assigned_ip", cfg.AssignedIP}});
  return {};
}

platform::Status Manager::Impl::waitForSingbox(const std::shared_ptr<platform::CancelScope>& ctx,
                                              const std::shared_ptr<platform::ChildProcess>& child, int port,
                                              const std::string& secret, const EngineLines& lines) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timings.singboxReadyTimeout;
  const std::string url = fmt::format("http://127.0.0.1:{}/", port);
  for (;;) {
    if (auto code = child->try_wait()) {
      // The engine's reason is in its output, which its pipes may still be
      // handing over.
      child->wait();
      std::string reason = lines.lastError();
      if (reason.empty()) reason = "the engine ended before it was up: " + describeExit(*code);
      return platform::Error(reason);
    }
    if (ctx->cancelled()) return platform::Error("the caller gave up before the engine was up");
    const auto now = Clock::now();
    if (now >= deadline) return platform::Error("the engine's controller did not answer");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Any answer is the controller's: the engine has read its configuration
    // and started its services.
    if (controllerGet(url, {"Authorization: Bearer " + secret}, ctx, std::min(left, std::chrono::milliseconds(1000)))
            .ok()) {
      return {};
    }
    ctx->wait_for(std::chrono::milliseconds(25));
  }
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
