#include "network/routes.h"

#include <algorithm>
#include <sstream>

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

platform::Status RemoveHostRoute(const std::string& server, const std::string& gateway) {
  if (auto ok = check_ipv4("server", server); !ok) return platform::Error::wrap("refuse to remove host route", ok.error());
  if (auto ok = check_ipv4("gateway", gateway); !ok) return platform::Error::wrap("refuse to remove host route", ok.error());
  (void)run_tool("route", {"delete", server, "mask", "255.255.255.255", gateway});
  return {};
}

platform::Result<std::vector<HalfRoute>> ListHalfDefaultRoutes() {
  ToolOutcome run = run_tool("route", {"print", "-4"});
  if (!run.status.ok()) {
    return platform::Error("failed to list routes: " + run.status.error().message() + ", output: " + run.output);
  }
  // Rows of "Active Routes": destination, mask, gateway, interface, metric.
  std::vector<HalfRoute> out;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream row(line);
    std::string destination, mask, gateway, interface, metric, extra;
    if (!(row >> destination >> mask >> gateway >> interface >> metric) || (row >> extra)) continue;
    if (!is_half_default(destination) || mask != "128.0.0.0") continue;
    if (gateway == "On-link") gateway = interface;
    if (!is_ipv4_literal(gateway)) continue;
    HalfRoute route{destination, gateway};
    if (std::find(out.begin(), out.end(), route) == out.end()) out.push_back(std::move(route));
  }
  return out;
}

std::vector<HalfRoute> RoutesAddedSince(const std::vector<HalfRoute>& before, const std::vector<HalfRoute>& routes) {
  std::vector<HalfRoute> added;
  for (const HalfRoute& r : routes) {
    if (std::find(before.begin(), before.end(), r) == before.end()) added.push_back(r);
  }
  return added;
}

platform::Status RemoveHalfDefaultRoute(const HalfRoute& route) {
  if (!is_half_default(route.destination)) {
    return platform::Error("refuse to remove route " + quote_text(route.destination) + ": not a half-default route");
  }
  if (auto ok = check_ipv4("gateway", route.gateway); !ok) {
    return platform::Error::wrap("refuse to remove half-default route", ok.error());
  }
  (void)run_tool("route", {"delete", route.destination, "mask", "128.0.0.0", route.gateway});
  return {};
}

}  // namespace korvald::network
