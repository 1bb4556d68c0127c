#pragma once
// Test support: the adapters of testdata/adapters_two.json and the commands
// that restore them.
#include <string>
#include <vector>

#include "network/network_backup.h"
#include "network/stand_in_machine.h"

namespace korvald::network::testing {

inline std::vector<AdapterConfig> two_adapters() {
  return {
      {12, "Ethernet", "Enabled", std::vector<IPConfig>{{"192.168.1.23", 24}}, std::vector<std::string>{"192.168.1.1"},
       std::vector<std::string>{"192.168.1.1"}},
      {7, "Wi-Fi", "Disabled", std::vector<IPConfig>{{"10.0.0.50", 24}, {"10.0.1.50", 16}},
       std::vector<std::string>{"10.0.0.1"}, std::vector<std::string>{"10.0.0.1", "9.9.9.9"}},
  };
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
