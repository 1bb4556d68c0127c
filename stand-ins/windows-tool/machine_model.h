#pragma once
// A model of the machine's adapters, routes, WinHTTP proxy and DNS cache,
// kept in one JSON state file, so that `powershell`, `route`, `netsh` and
// `ipconfig` answer the programs' queries from the state their own changes
// made. The user's WinINet proxy values live in the registry store that the
// stand-in `reg` already shares with the programs.
//
// The state file (STAND_IN_MACHINE=FILE):
//   {"adapters": [{"InterfaceIndex": 7, "Name": "Ethernet",
//                  "InterfaceDescription": "Intel(R) Ethernet", "Status": "Up",
//                  "Dhcp": "Enabled",            // or "Disabled"
//                  "Addresses": [{"IPAddress": "192.0.2.10", "PrefixLength": 24}],
//                  "NameServer": "",             // DNS set by hand ("a,b")
//                  "Lease": {"Addresses": [...], "Gateway": "192.0.2.1",
//                            "DnsServers": ["192.0.2.53"]}}],   // what DHCP gives
//    "routes": [{"Destination": "0.0.0.0", "Mask": "0.0.0.0",
//                "Gateway": "192.0.2.1", "InterfaceIndex": 7}],
//    "winhttp": {"ProxyServer": "", "BypassList": ""},   // "" = direct
//    "dns_flushes": 0}
// The adapter's DNS servers are its NameServer value when that is set, else
// the lease's on a DHCP adapter, else none: as on Windows.
//
// Understood: the adapter query, default-gateway query and TAP check
// scripts the service runs; Set-NetIPInterface -Dhcp, Set-DnsClientServer-
// Address (-ServerAddresses / -ResetServerAddresses), Remove-NetIPAddress,
// Remove-NetRoute, New-NetIPAddress, New-NetRoute; route print / add (an
// existing route fails) / delete (with or without mask and gateway); netsh winhttp show / set / reset proxy and interface show
// interface; ipconfig /flushdns. Any other PowerShell script fails with
// status 1, so a script the model does not know never passes unnoticed.
#include <optional>
#include <string>
#include <vector>

namespace stand_ins::windows_tool {

/// Answers `tool` with `args` from the state file at `state_path`, changing
/// it under an exclusive lock; nothing for a tool the model leaves alone.
std::optional<int> machine_answer(const std::string& state_path, const std::string& tool,
                                  const std::vector<std::string>& args);

}  // namespace stand_ins::windows_tool
