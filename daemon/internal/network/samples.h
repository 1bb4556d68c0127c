#pragma once
// Test support: the adapters of testdata/adapters_two.json and the commands
// that restore them.
#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>
#include <vector>

#include "network/adapters.h"
#include "network/network_backup.h"
#include "network/proxy.h"
#include "network/stand_in_machine.h"

namespace korvald::network::testing {

inline std::vector<AdapterConfig> two_adapters() {
  return {
      {12, "Ethernet", "Enabled", std::vector<IPConfig>{{"192.168.1.23", 24}}, std::vector<std::string>{"192.168.1.1"},
       std::vector<std::string>{"192.168.1.1"}, std::nullopt},
      {7, "Wi-Fi", "Disabled", std::vector<IPConfig>{{"10.0.0.50", 24}, {"10.0.1.50", 16}},
       std::vector<std::string>{"10.0.0.1"}, std::vector<std::string>{"10.0.0.1", "9.9.9.9"}, std::nullopt},
  };
}

/// A machine for the model: a DHCP adapter whose user set its DNS servers
/// by hand, its default route, and a company WinHTTP proxy.
inline nlohmann::json home_machine() {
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

/// What a tunnel does to home_machine() while it is up: its own DNS on
/// both adapters, the half-default routes and its local proxy.
inline void tunnel_changes(nlohmann::json& m) {
  for (auto& a : m["adapters"]) a["NameServer"] = "10.8.0.1";
  m["adapters"][0]["Dhcp"] = "Disabled";
  m["adapters"][1]["Addresses"].push_back({{"IPAddress", "10.8.0.2"}, {"PrefixLength", 24}});
  for (const char* half : {"0.0.0.0", "128.0.0.0"}) {
    m["routes"].push_back({{"Destination", half}, {"Mask", "128.0.0.0"}, {"Gateway", "10.8.0.1"}, {"InterfaceIndex", 9}});
  }
  m["winhttp"] = {{"ProxyServer", "127.0.0.1:2080"}, {"BypassList", ""}};
}

/// The model's state without what no restore brings back (the count of
/// DNS cache flushes).
inline nlohmann::json settings_of(nlohmann::json m) {
  m.erase("dns_flushes");
  // A route put back comes last; the order of routes means nothing.
  std::vector<nlohmann::json> routes = m["routes"];
  std::sort(routes.begin(), routes.end(), [](const auto& a, const auto& b) { return a.dump() < b.dump(); });
  m["routes"] = routes;
  return m;
}

/// The runs of one backup: the adapter query and the proxy values, which
/// run side by side (compare them `sorted`).
inline std::vector<Call> backup_queries() {
  return {powershell(kAdapterQueryScript),
          {"reg", {"query", kInternetSettingsKey}},
          {"netsh", {"winhttp", "show", "proxy"}}};
}

/// The runs that put back a backup's proxy values when the user had none.
inline std::vector<Call> no_proxy_restore() {
  return {{"reg", {"delete", kInternetSettingsKey, "/v", "ProxyEnable", "/f"}},
          {"reg", {"delete", kInternetSettingsKey, "/v", "ProxyServer", "/f"}},
          {"reg", {"delete", kInternetSettingsKey, "/v", "ProxyOverride", "/f"}},
          {"netsh", {"winhttp", "reset", "proxy"}}};
}

inline std::vector<Call> two_adapters_restore() {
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
