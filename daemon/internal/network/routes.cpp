#include "network/routes.h"

#include "network/address.h"
#include "network/powershell.h"

namespace korvald::network {

const char* const kDefaultGatewayScript =
    "Get-NetRoute -DestinationPrefix 0.0.0.0/0 -AddressFamily IPv4 -ErrorAction SilentlyContinue | "
    "Select-Object -ExpandProperty NextHop -First 1";

namespace {

platform::Status check_ipv4(const char* what, const std::string& text) {
  if (is_ipv4_literal(text)) return {};
  return platform::Error("invalid " + std::string(what) + " address " + quote_text(text) + ": not an IPv4 address");
}

}  // namespace

platform::Result<std::string> GetDefaultGateway() {
  ToolOutcome run = run_powershell(kDefaultGatewayScript);
  if (!run.status.ok()) {
    return platform::Error("failed to query default gateway on Windows: " + run.status.error().message() +
                           ", output: " + run.output);
  }
  std::string gateway = trim(run.output);
  if (gateway.empty() || gateway == "0.0.0.0") return platform::Error("no default gateway found on Windows");
  return gateway;
}

platform::Status AddHostRoute(const std::string& server, const std::string& gateway) {
  auto refuse = [&](const platform::Error& why) {
    return platform::Error::wrap("failed to add host route for " + quote_text(server) + " via " + quote_text(gateway), why);
  };
  if (auto ok = check_ipv4("server", server); !ok) return refuse(ok.error());
  if (auto ok = check_ipv4("gateway", gateway); !ok) return refuse(ok.error());
  ToolOutcome run = run_tool("route", {"add", server, "mask", "255.255.255.255", gateway});
  if (!run.status.ok()) {
    return platform::Error("failed to add host route for " + server + " via " + gateway + ": " +
                           run.status.error().message() + ", output: " + run.output);
  }
  return {};
}

platform::Status RemoveHostRoute(const std::string& server) {
  if (auto ok = check_ipv4("server", server); !ok) return platform::Error::wrap("refuse to remove host route", ok.error());
  (void)run_tool("route", {"delete", server});
  return {};
}

}  // namespace korvald::network
