#pragma once
// The DNS servers of one network adapter (the tunnel's), set through netsh
// and put back to what DHCP gives.
#include <string>
#include <vector>

#include "platform/result.h"

namespace korvald::network {

/// Whether `interface` may name an adapter in a netsh command: 1 to 128
/// letters, digits, blanks and `_ . - # ( ) * + ,`, not starting or ending
/// with a blank and not starting with `-` (an adapter's name, or its index).
bool is_adapter_name(const std::string& interface);

/// Sets the DNS servers of the adapter `interface` (its name or index) to
/// `servers`, in that order, each family on its own:
///   netsh interface ipv4|ipv6 set dnsservers name=I source=static address=A validate=no
/// for the first server of the family, then for the others
///   netsh interface ipv4|ipv6 add dnsservers name=I address=A index=N validate=no
/// Every server must be an IPv4 or IPv6 address literal (repeats are
/// dropped) and there must be at least one; otherwise nothing runs. When a
/// run fails the error names it, and the caller puts the adapter back.
platform::Status SetAdapterDns(const std::string& interface, const std::vector<std::string>& servers);

/// Puts the adapter's DNS back to what DHCP gives, both families:
///   netsh interface ipv4 set dnsservers name=I source=dhcp
///   netsh interface ipv6 set dnsservers name=I source=dhcp
/// The tools' outcomes are ignored (an adapter that is gone has nothing to
/// put back); only a name that is_adapter_name refuses is an error, and then
/// nothing runs.
platform::Status RestoreAdapterDns(const std::string& interface);

}  // namespace korvald::network
