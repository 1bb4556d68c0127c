/*
 * Fixed inputs and expected tool runs for the network tests. home_machine is a JSON state for the
 * machine model, and tunnel_changes edits such a state in place. settings_of brings two states to
 * a form that compares equal when they differ only in dns_flushes or route order. The Call lists
 * are built from powershell() and from the kAdapterQueryScript and kInternetSettingsKey constants
 * of the included headers, so they follow those constants.
 */
#include "network/testing/samples.h"

#include <algorithm>

namespace korvald::network::testing {

// two_adapters_restore lists the runs these give: adapter 12, with DHCP on, only gets its DHCP and
// DNS reset, while adapter 7 gets its two addresses, its default route and both DNS servers set by
// hand.
std::vector<AdapterConfig> two_adapters() {
  return {
      {12, "Ethernet", "Enabled", std::vector<IPConfig>{{"192.168.1.23", 24}}, std::vector<std::string>{"192.168.1.1"},
       std::vector<std::string>{"192.168.1.1"}, std::nullopt},
      {7, "Wi-Fi", "Disabled", std::vector<IPConfig>{{"10.0.0.50", 24}, {"10.0.1.50", 16}},
       std::vector<std::string>{"10.0.0.1"}, std::vector<std::string>{"10.0.0.1", "9.9.9.9"}, std::nullopt},
  };
}

// Adapter 7 has a DHCP lease whose DnsServers differ from its NameServer, which is how the
// hand-set DNS shows; each adapter has its own default route.
nlohmann::json home_machine() {
  return nlohmann::json::parse(R"({
    "adapters": [{"InterfaceIndex": 7, "Name": "Ethernet", "InterfaceDescription": "Intel(R) Ethernet Connection",
                  "Status": "Up", "Dhcp": "Enabled",
                  "Addresses": [{"IPAddress": "192.0.2.10", "PrefixLength": 24}],
                  "NameServer": "1.1.1.1,9.9.9.9",
                  "Lease": {"Addresses": [{"IPAddress": "192.0.2.10", "PrefixLength": 24}],
                            "Gateway": "192.0.2.1", "DnsServers": ["192.0.2.53"]}},
                 {"InterfaceIndex": 9, "Name": "Office", "InterfaceDescription": "Realtek USB GbE",
                  "Status": "Up", "Dhcp": "Disabled",
                  "Addresses": [{"IPAddress": "203.0.113.20", "PrefixLength": 24}],
                  "NameServer": "203.0.113.53"}],
    "routes": [{"Destination": "0.0.0.0", "Mask": "0.0.0.0", "Gateway": "192.0.2.1", "InterfaceIndex": 7},
               {"Destination": "0.0.0.0", "Mask": "0.0.0.0", "Gateway": "203.0.113.1", "InterfaceIndex": 9}],
    "winhttp": {"ProxyServer": "proxy.corp.example:8080", "BypassList": "<local>;*.corp.example"},
    "dns_flushes": 0})");
}

// Assumes home_machine's layout: adapter 0 is the DHCP one, and adapter 1 gets the tunnel's
// address.
void tunnel_changes(nlohmann::json& m) {
  for (auto& a : m["adapters"]) a["NameServer"] = "10.8.0.1";
  m["adapters"][0]["Dhcp"] = "Disabled";
  m["adapters"][1]["Addresses"].push_back({{"IPAddress", "10.8.0.2"}, {"PrefixLength", 24}});
  for (const char* half : {"0.0.0.0", "128.0.0.0"}) {
    m["routes"].push_back({{"Destination", half}, {"Mask", "128.0.0.0"}, {"Gateway", "10.8.0.1"}, {"InterfaceIndex", 9}});
  }
  m["winhttp"] = {{"ProxyServer", "127.0.0.1:2080"}, {"BypassList", ""}};
}

nlohmann::json settings_of(nlohmann::json m) {
  m.erase("dns_flushes");
  // A route put back comes last; the order of routes means nothing.
  std::vector<nlohmann::json> routes = m["routes"];
  // Keys of a nlohmann::json object dump in sorted order, so equal routes dump to equal strings,
  // and sorting by dump gives both states the same order.
  std::sort(routes.begin(), routes.end(), [](const auto& a, const auto& b) { return a.dump() < b.dump(); });
  m["routes"] = routes;
  return m;
}

std::vector<Call> backup_queries() {
  return {powershell(kAdapterQueryScript),
          {"reg", {"query", kInternetSettingsKey}},
          {"netsh", {"winhttp", "show", "proxy"}}};
}

std::vector<Call> no_proxy_restore() {
  return {{"reg", {"delete", kInternetSettingsKey, "/v", "ProxyEnable", "/f"}},
          {"reg", {"delete", kInternetSettingsKey, "/v", "ProxyServer", "/f"}},
          {"reg", {"delete", kInternetSettingsKey, "/v", "ProxyOverride", "/f"}},
          {"netsh", {"winhttp", "reset", "proxy"}}};
}

// Adapter 7's IPv4 addresses and default route are removed before New-NetIPAddress and
// New-NetRoute run, so it ends with only the recorded ones.
std::vector<Call> two_adapters_restore() {
  return {
      powershell("Set-NetIPInterface -InterfaceIndex 12 -Dhcp Enabled -ErrorAction SilentlyContinue"),
      powershell("Set-DnsClientServerAddress -InterfaceIndex 12 -ResetServerAddresses -ErrorAction SilentlyContinue"),
      powershell("Set-NetIPInterface -InterfaceIndex 7 -Dhcp Disabled -ErrorAction SilentlyContinue"),
      powershell("Remove-NetIPAddress -InterfaceIndex 7 -AddressFamily IPv4 -Confirm:$false -ErrorAction SilentlyContinue"),
      powershell("Remove-NetRoute -InterfaceIndex 7 -DestinationPrefix 0.0.0.0/0 -Confirm:$false -ErrorAction SilentlyContinue"),
      powershell("New-NetIPAddress -InterfaceIndex 7 -IPAddress '10.0.0.50' -PrefixLength 24 -ErrorAction SilentlyContinue"),
      powershell("New-NetIPAddress -InterfaceIndex 7 -IPAddress '10.0.1.50' -PrefixLength 16 -ErrorAction SilentlyContinue"),
      powershell("New-NetRoute -InterfaceIndex 7 -DestinationPrefix 0.0.0.0/0 -NextHop '10.0.0.1' -ErrorAction SilentlyContinue"),
      powershell("Set-DnsClientServerAddress -InterfaceIndex 7 -ServerAddresses '10.0.0.1','9.9.9.9' -ErrorAction SilentlyContinue"),
  };
}

}  // namespace korvald::network::testing
