/*
 * Checks an adapter name and the DNS server strings before any of them reaches a netsh command
 * line, then sets or resets the adapter's DNS servers with one netsh run per step. SetAdapterDns
 * sorts the servers into IPv4 and IPv6 lists. For each family it replaces the list with its first
 * server and adds the rest by position. RestoreAdapterDns hands both families back to DHCP.
 */
#include "network/adapter_dns.h"

#include <algorithm>

#include "network/address.h"
#include "network/powershell.h"

namespace korvald::network {

bool is_adapter_name(const std::string& interface) {
  if (interface.empty() || interface.size() > 128) return false;
  // A leading '-' is refused so the name cannot be read as an option.
  if (interface.front() == ' ' || interface.back() == ' ' || interface.front() == '-') return false;
  // Each byte must be in this ASCII set, so quotes, '=', '%', '&', '|', backslashes, controls and
  // any byte above ASCII fail, and name= stays one argument.
  return std::all_of(interface.begin(), interface.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(" _.-#()*+,").find(c) != std::string_view::npos;
  });
}

platform::Status SetAdapterDns(const std::string& interface, const std::vector<std::string>& servers) {
  auto refuse = [&](const std::string& why) {
    return platform::Error("refuse to set the DNS servers of adapter " + quote_text(interface) + ": " + why);
  };
  if (!is_adapter_name(interface)) return refuse("not an adapter name");
  if (servers.empty()) return refuse("no DNS server");
  std::vector<std::string> v4, v6;
  for (const std::string& server : servers) {
    std::vector<std::string>* family = is_ipv4_literal(server) ? &v4 : is_ipv6_literal(server) ? &v6 : nullptr;
    if (!family) return refuse(quote_text(server) + " is not an IP address");
    if (std::find(family->begin(), family->end(), server) == family->end()) family->push_back(server);
  }
  const std::string name = "name=" + interface;
  for (const auto& [family, list] : {std::pair{"ipv4", &v4}, std::pair{"ipv6", &v6}}) {
    for (size_t i = 0; i < list->size(); ++i) {
      const std::string address = "address=" + (*list)[i];
      std::vector<std::string> args =
          i == 0 ? std::vector<std::string>{"interface", family, "set", "dnsservers", name, "source=static", address,
                                            "validate=no"}
                 : std::vector<std::string>{"interface", family, "add", "dnsservers", name, address,
                                            "index=" + std::to_string(i + 1), "validate=no"};
      // A failed run returns at once: servers already set stay, and a later family is not touched.
      if (ToolOutcome run = run_tool("netsh", args); !run.status.ok()) {
        return platform::Error("failed to set DNS server " + (*list)[i] + " on adapter " + interface + ": " +
                               run.status.error().message() + ", output: " + trim(run.output));
      }
    }
  }
  return {};
}

platform::Status RestoreAdapterDns(const std::string& interface) {
  if (!is_adapter_name(interface)) {
    return platform::Error("refuse to put back the DNS servers of adapter " + quote_text(interface) +
                           ": not an adapter name");
  }
  for (const char* family : {"ipv4", "ipv6"}) {
    (void)run_tool("netsh", {"interface", family, "set", "dnsservers", "name=" + interface, "source=dhcp"});
  }
  return {};
}

}  // namespace korvald::network
