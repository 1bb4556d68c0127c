#include "network_reset.h"

#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "named_logger.h"
#include "platform/windows_tools.h"
#include "service_client.h"

namespace quillon::commands::system {
namespace {

constexpr const char* kDnsResetScript =
    "Get-NetAdapter | ForEach-Object { Set-DnsClientServerAddress -InterfaceIndex $_.InterfaceIndex "
    "-ResetServerAddresses -ErrorAction SilentlyContinue }";

struct Step {
  const char* tool;
  std::vector<std::string> args;
};

// Records go to whatever sinks the shell attaches to this logger; by
// default it has none.
spdlog::logger& log() {
  // The function-local static makes the logger lookup happen once, on first use, and every later
  // record reuses it.
  static const auto logger = commands::named_logger("quillon_desktop::commands::system::sys_impl");
  return *logger;
}

std::string describe(const Step& step) {
  std::string text = step.tool;
  for (const auto& arg : step.args) text += " " + arg;
  return text;
}

// Runs one step to its end; whatever happens, the reset goes on.
void run(const Step& step) {
  platform::tools::RunOptions options;
  options.hide_window = true;
  auto ran = platform::tools::run(step.tool, step.args, options);
  if (ran) {
    log().info("[ResetNetwork] {}: exit code {}", describe(step), ran->exit_code);
  } else {
    log().info("[ResetNetwork] {}: {}", describe(step), ran.error().message());
  }
}

// Asks the service to disconnect by force; true only when it answered
// that it succeeded.
bool service_restored() {
  auto client = commands::connect_service();
  if (!client) {
    log().info("[ResetNetwork] forced disconnect: service not reached: {}", client.error().message());
    return false;
  }
  auto reply = client->disconnect_tunnel(true);
  if (!reply.ok()) {
    log().info("[ResetNetwork] forced disconnect failed: {}", commands::status_text(reply.status()));
    return false;
  }
  log().info("[ResetNetwork] forced disconnect answered success={}", reply.value().success());
  return reply.value().success();
}

}  // namespace

platform::Result<nlohmann::json> reset_network(const nlohmann::json&) {
  // The service is asked before any program is ended, and its answer alone picks which road
  // follows.
  const bool restored = service_restored();
  const std::vector<Step> common = {
      {"taskkill", {"/F", "/IM", "openvpn.exe"}},
      {"taskkill", {"/F", "/IM", "singbox-core-x86_64-pc-windows-msvc.exe"}},
      {"taskkill", {"/F", "/IM", "singbox-core-aarch64-pc-windows-msvc.exe"}},
      {"taskkill", {"/F", "/IM", "singbox-core.exe"}},
      {"taskkill", {"/F", "/IM", "sing-box.exe"}},
      {"reg",
       {"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "/v", "ProxyEnable", "/t",
        "REG_DWORD", "/d", "0", "/f"}},
      {"netsh", {"interface", "set", "interface", "quillon0", "admin=disable"}},
  };
  // The common steps run on both roads, in list order; a step that fails is only logged.
  for (const auto& step : common) run(step);
  if (restored) {
    run({"ipconfig", {"/flushdns"}});
    log().info("[ResetNetwork] Windows: daemon successfully restored original network configuration");
  } else {
    // The script resets each adapter's DNS servers, passing over adapters where that fails.
    run({"powershell", {"-NoProfile", "-Command", kDnsResetScript}});
    run({"ipconfig", {"/flushdns"}});
    run({"ipconfig", {"/release"}});
    run({"ipconfig", {"/renew"}});
    log().info("[ResetNetwork] Windows: force disconnected daemon (failed), ran fallback DNS/DHCP restore");
  }
  // The answer is the same whichever road was taken and however many steps failed.
  return nlohmann::json("Network reset complete");
}

}  // namespace quillon::commands::system
