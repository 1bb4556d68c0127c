/*
 * Adds and removes Windows routes with `route` and `netsh`, reads the default gateway through
 * PowerShell, and reads the half-default routes from `route print -4`. Every address, mask and
 * prefix is checked as a literal of its kind before any argument list is built, so a refusal runs
 * nothing. Adding reports the tool's failure. Removing ignores the tool's outcome and fails only
 * on refused input. ListHalfDefaultRoutes and RoutesAddedSince find the half-default routes that
 * appeared between two listings, for RemoveHalfDefaultRoute to take away.
 */
#include "network/routes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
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

bool contiguous_mask(const std::string& text) {
  in_addr mask{};
  if (!is_ipv4_literal(text) || ::inet_pton(AF_INET, text.c_str(), &mask) != 1) return false;
  const uint32_t bits = ntohl(mask.s_addr);
  return (~bits & (~bits + 1)) == 0;
}

// Accepts ADDRESS/LENGTH with a decimal length of one to three digits, at most 128. The address
// may hold only hex digits and colons and must be read by inet_pton. The character filter keeps
// out zone suffixes such as %1 and dotted IPv4 tails.
bool ipv6_prefix(const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  const std::string address = text.substr(0, slash);
  const std::string length = text.substr(slash + 1);
  in6_addr ip{};
  unsigned bits = 0;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), bits);
  return !length.empty() && length.size() <= 3 && ec == std::errc() && end == length.data() + length.size() &&
         bits <= 128 && address.find_first_not_of("0123456789abcdefABCDEF:") == std::string::npos &&
         ::inet_pton(AF_INET6, address.c_str(), &ip) == 1;
}

platform::Status check_route(const TunnelRoute& route) {
  auto refuse = [&](const std::string& why) {
    return platform::Error("refuse the route to " + quote_text(route.destination) + ": " + why);
  };
  // An IPv6 route is given by prefix and interface alone, so a mask or gateway is refused rather
  // than dropped. Interface 0 is refused as well.
  if (route.family == 6) {
    if (!ipv6_prefix(route.destination)) return refuse("not an IPv6 prefix");
    if (!route.mask.empty() || !route.gateway.empty()) return refuse("an IPv6 route takes no mask or gateway");
    if (route.interface == 0) return refuse("no interface");
    return {};
  }
  if (route.family != 4) return refuse("unknown address family");
  if (!is_ipv4_literal(route.destination)) return refuse("not an IPv4 address");
  if (!contiguous_mask(route.mask)) return refuse("invalid mask " + quote_text(route.mask));
  if (auto ok = check_ipv4("gateway", route.gateway); !ok) return refuse(ok.error().message());
  return {};
}

// Each value is one argument. withInterface is false for delete, so a route added with IF 12 is
// deleted by destination, mask and gateway alone.
std::vector<std::string> route_command(const char* verb, const TunnelRoute& route, bool withInterface) {
  if (route.family == 6) {
    return {"interface", "ipv6", verb, "route", "prefix=" + route.destination,
            "interface=" + std::to_string(route.interface), "store=active"};
  }
  std::vector<std::string> args = {verb, route.destination, "mask", route.mask, route.gateway};
  if (withInterface && route.interface != 0) {
    args.push_back("IF");
    args.push_back(std::to_string(route.interface));
  }
  return args;
}

const char* route_tool(const TunnelRoute& route) { return route.family == 6 ? "netsh" : "route"; }

}  // namespace

platform::Status AddTunnelRoute(const TunnelRoute& route) {
  if (auto ok = check_route(route); !ok) return ok.error();
  ToolOutcome run = run_tool(route_tool(route), route_command("add", route, true));
  if (!run.status.ok()) {
    return platform::Error("failed to add the route to " + route.destination + ": " + run.status.error().message() +
                           ", output: " + run.output);
  }
  return {};
}

platform::Status RemoveTunnelRoute(const TunnelRoute& route) {
  if (auto ok = check_route(route); !ok) return ok.error();
  (void)run_tool(route_tool(route), route_command("delete", route, false));
  return {};
}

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
    // A route seen twice is kept once, so the result works as a set for RoutesAddedSince.
    if (std::find(out.begin(), out.end(), route) == out.end()) out.push_back(std::move(route));
  }
  return out;
}

// Keeps the order of `routes` and leaves out each route equal to one in `before`.
std::vector<HalfRoute> RoutesAddedSince(const std::vector<HalfRoute>& before, const std::vector<HalfRoute>& routes) {
  std::vector<HalfRoute> added;
  for (const HalfRoute& r : routes) {
    if (std::find(before.begin(), before.end(), r) == before.end()) added.push_back(r);
  }
  return added;
}

platform::Status RemoveHalfDefaultRoute(const HalfRoute& route) {
  // Only a half-default destination with an IPv4-literal gateway ever reaches route delete.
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
