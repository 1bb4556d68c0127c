// The sing-box road's start and its process watcher.
#include "tunnel/singbox/singbox_road.h"

#include <fmt/format.h>

#include <algorithm>

#include "tunnel/engine_end.h"
#include "tunnel/singbox/line_stream.h"
#include "tunnel/singbox/singbox_config.h"
#include "tunnel/singbox/singbox_path.h"

namespace korvald::tunnel::singbox {

platform::Status SingboxRoad::start(const std::shared_ptr<platform::CancelScope>& ctx, const ServerConfig& cfg,
                                   const Connection& connection) {
  connection_ = connection;
  // A caller's text that cannot be read completely is refused: the engine
  // reads the service's own writing of what was checked, never the text.
  auto prepared = prepareSingboxConfig(log_, cfg, context_.policy);
  if (!prepared.ok()) return host_.fail("failed to generate config", prepared.error());

  auto path = writeSingboxConfig(prepared->bytes);
  if (!path.ok()) return host_.fail("failed to write config", path.error());

  auto engineScope = platform::CancelScope::make();
  setEngineScope(engineScope);
  platform::ProcessSpec spec;
  spec.program = getSingboxPath(log_, context_.singboxBinary, &cfg);
  spec.args = {"run", "-c", path.value()};
  spec.env = {{"ENABLE_DEPRECATED_OUTBOUND_DNS_RULE_ITEM", "true"}};
  auto lines = std::make_shared<EngineLines>();
  if (auto held = context_.ipv6Hold.hold(context_.policy.leakGuard,
                                         singboxIPv6Allowed(prepared->bytes, cfg.ServerAddress), log_);
      !held.ok()) {
    engineScope->cancel();
    return host_.fail("failed to hold IPv6 beside the tunnel", held.error());
  }
  auto child = startEngine(spec, log_, engineScope, context_.engineReach, {}, nullptr, lines);
  if (!child.ok()) {
    engineScope->cancel();
    return host_.fail("failed to start sing-box", child.error());
  }
  setProcess(child.value());
  // The tunnel is up once the engine answers on its controller; one that
  // ends before is no connection.
  if (auto up = waitForSingbox(ctx, child.value(), prepared->port, prepared->secret, *lines); !up.ok()) {
    engineScope->cancel();
    child.value()->kill();
    (void)engineEnded(log_, child.value(), timings_.disconnectSettle);
    return host_.fail("failed to start sing-box", up.error());
  }
  if (auto routed = routeIntoTunnel(ctx, child.value(), cfg, connection.gateway); !routed.ok()) {
    return host_.fail("failed to route into the tunnel", routed.error());
  }
  context_.dnsManager->Set(cfg.DNS);

  port_ = prepared->port;
  secret_ = prepared->secret;
  if (!timings_.tunnelCheckUrl.empty()) {
    std::string tag = findVPNOutboundTag(nlohmann::json::parse(prepared->bytes, nullptr, false));
    host_.spawn([this, tag] { checkSingboxTunnel(connection_.tasksScope, port_, secret_, tag, connection_.id); });
  }

  host_.setState(State::Connected, "connected successfully");
  log_.info("VPN tunnel established", {{"server", cfg.ServerAddress}, {"assigned_ip", cfg.AssignedIP}});
  return {};
}

platform::Status SingboxRoad::routeIntoTunnel(const std::shared_ptr<platform::CancelScope>&,
                                             const std::shared_ptr<platform::ChildProcess>&, const ServerConfig&,
                                             const std::string&) {
  return {};
}

void SingboxRoad::watch() { watchSingbox(process(), connection_.tasksScope, connection_.id); }

void SingboxRoad::pollStatistics() { pollSingboxStats(connection_.tasksScope, port_, secret_, connection_.id); }

platform::Status SingboxRoad::waitForSingbox(const std::shared_ptr<platform::CancelScope>& ctx,
                                              const std::shared_ptr<platform::ChildProcess>& child, int port,
                                              const std::string& secret, const EngineLines& lines) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timings_.singboxReadyTimeout;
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
    // An answer that took the secret is the engine's controller: the engine
    // has read its configuration and started its services. One that refused
    // it comes from another program on the port the engine was given.
    auto answer = controllerGet(url, {"Authorization: Bearer " + secret}, ctx,
                                std::min(left, std::chrono::milliseconds(1000)));
    if (answer.ok() && answer->status != 401) return {};
    ctx->wait_for(std::chrono::milliseconds(25));
  }
}

void SingboxRoad::watchSingbox(std::shared_ptr<platform::ChildProcess> child,
                                 std::shared_ptr<platform::CancelScope> tasksScope, uint64_t id) {
  int code = waitForEngineEnd(child);
  if (code != 0) {
    log_.warn("sing-box process exited", {logging::err(describeExit(code))});
  } else {
    log_.info("sing-box process exited cleanly");
  }
  // Under the operation lock, so an engine that ends during its own Connect
  // is reported after "connected successfully", never before it.
  if (auto op = host_.lockForTask(id, *tasksScope); op.owns_lock()) {
    tunnel::State now = host_.currentState();
    if (now != State::Disconnected && now != State::Disconnecting) host_.endAfterEngineExit();
  }
  tasksScope->cancel();
}

}  // namespace korvald::tunnel::singbox
