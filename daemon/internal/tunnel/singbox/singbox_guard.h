#pragma once
// Keeps every connection the engine carries away from the machine itself:
// the engine runs with administrator rights, and its proxy inbounds may be
// used by any local account, which must not reach the service's RPC port,
// the engine's controller or any other service listening on this machine.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/logger.h"
#include "platform/result.h"

namespace korvald::tunnel::singbox {

/// The route rule that refuses a destination on this machine: loopback
/// (127.0.0.0/8, ::1), the unspecified addresses (which reach this machine
/// too), their IPv4-mapped forms, every address in `ownAddresses`, and the
/// host name "localhost" with every name below it.
nlohmann::json localDestinationRule(const std::vector<std::string>& ownAddresses);

/// Puts localDestinationRule, with `ownAddresses` and the addresses the
/// configuration itself gives this machine (its tun inbounds' and its
/// endpoints'), ahead of the configuration's route rules (only copies of the
/// rules that hand what reaches a direct inbound without override to the
/// engine's DNS, by "hijack-dns" or a "dns" outbound, come before it: no
/// connection leaves by them, and that inbound's own loopback address is
/// its destination), and
/// before every rule that routes a destination that may be a name to a
/// direct outbound (or a selector that may choose one), after a copy of that
/// rule with the action "resolve" (and at the end, after a "resolve" of
/// everything, when the final outbound is such), so the addresses a name
/// resolves to are checked before a connection leaves; and
/// again after every rule whose action lets matching go on (such as
/// "sniff", "resolve" or "route-options", which may change the destination
/// or resolve it). Removes each "override_address" of the route rules,
/// inbounds and outbounds that is not an IP address outside that rule, as it
/// would send a connection elsewhere after the rules were matched (a warning
/// entry names the field). An error when "route" or its "rules" has a kind
/// the engine would refuse.
platform::Status guardLocalDestinations(const logging::Logger& log, nlohmann::json& config,
                                        const std::vector<std::string>& ownAddresses);

/// Refuses a configuration that aims the engine's own connections at this
/// machine by a literal address (loopback, unspecified, one of
/// `ownAddresses` or of the configuration's tun and endpoint addresses, in
/// any form the system reads an IPv4 address in): an outbound's "server" and
/// "url", a peer's "server" or "address", a DNS server's "server" or
/// "address" (also SCHEME://HOST:PORT), and a rule set's "url", which must
/// also be http or https. The error names the member. Names are not looked
/// up: what they resolve to is the operating system's block to hold.
platform::Status refuseLocalTargets(const nlohmann::json& config, const std::vector<std::string>& ownAddresses);

}  // namespace korvald::tunnel::singbox
