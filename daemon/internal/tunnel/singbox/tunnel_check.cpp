// The sing-box roads' check that the tunnel carries traffic: the engine's
// controller measures the delay of the tunnel's outbound to an address.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "tunnel/singbox/line_stream.h"
#include "tunnel/singbox/singbox_road.h"

namespace korvald::tunnel::singbox {
namespace {

std::string escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

void SingboxRoad::checkSingboxTunnel(std::shared_ptr<platform::CancelScope> scope, int port, const std::string& secret,
                                      const std::string& tag, uint64_t id) {
  const std::string url =
      fmt::format("http://127.0.0.1:{}/proxies/{}/delay?timeout={}&url={}", port, escaped(tag),
                  timings_.tunnelCheckLimit.count(), escaped(timings_.tunnelCheckUrl));
  using Clock = std::chrono::steady_clock;
  int failures = 0;
  // Checks start at least one interval apart, however long each one took:
  // one that was held up (a slow answer, a machine that slept) is followed
  // at once by the check it delayed, and the next keeps its interval.
  auto next = Clock::now() + timings_.tunnelCheckInterval;
  while (!scope->wait_for(std::max(next - Clock::now(), Clock::duration::zero()))) {
    next = std::max(next, Clock::now()) + timings_.tunnelCheckInterval;
    // The controller's own answer may take a little beyond the limit it was
    // given.
    auto answer = controllerGet(url, {"Authorization: Bearer " + secret}, scope,
                                timings_.tunnelCheckLimit + std::chrono::milliseconds(1000));
    if (scope->cancelled()) return;
    std::optional<int64_t> delay;
    if (answer.ok() && answer->status == 200) {
      auto body = nlohmann::json::parse(answer->body, nullptr, false);
      if (body.is_object() && body.contains("delay") && body["delay"].is_number_integer()) {
        delay = body["delay"].get<int64_t>();
      }
    }
    if (delay) {
      failures = 0;
      if (!host_.setStateFor(id, {State::Reconnecting}, State::Connected, "connected successfully",
                       [&](Stats& s) { s.LatencyMs = *delay; })) {
        if (!host_.sampleFor(id, [&](Stats& s) { s.LatencyMs = *delay; })) return;
      } else {
        log_.info("the tunnel carries traffic again", {{"latency_ms", *delay}});
      }
      continue;
    }
    ++failures;
    log_.warn("tunnel check failed",
             {{"failures", failures}, logging::err(answer.ok() ? "status " + std::to_string(answer->status) + ": " +
                                                                     answer->body
                                                               : answer.error().message())});
    if (failures >= kTunnelCheckFailures) {
      host_.setStateFor(id, {State::Connected}, State::Reconnecting, "no traffic through the tunnel",
                  [](Stats& s) { s.LatencyMs = 0; });
    }
    if (!host_.current(id)) return;
  }
}

}  // namespace korvald::tunnel::singbox
