#pragma once
// The machine's routes and policy rules as one list, read before a tunnel
// engine starts and compared after it ended, so that what it (or its
// server) added and left behind can be removed, and only that.
//
// Windows: GetIpForwardTable2(AF_UNSPEC) gives the routes (destination
// prefix, next hop, interface LUID, metric), DeleteIpForwardEntry2 removes
// one; Windows has no policy rules, so the list holds routes only. Routes
// the system keeps for its own addresses (PROTO_IP_LOCAL) are left out as
// here. Here the kernel's tables through iproute2.
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform::net {

/// One route or policy rule in the text that removes it again.
struct RoutingEntry {
  enum class Kind { Route, Rule };
  Kind kind = Kind::Route;
  /// 4 or 6.
  int family = 4;
  /// The entry as listed, without the parts that change by themselves
  /// (lifetimes, link state flags); a rule's text starts with its priority.
  std::string text;
  bool operator==(const RoutingEntry&) const = default;
};

/// The routes of every table and the policy rules, IPv4 and IPv6; routes
/// the kernel keeps for the addresses and links themselves (the local
/// table, "proto kernel", router advertisements) are left out: they come
/// and go with their address or link. A family the system lacks lists
/// nothing.
Result<std::vector<RoutingEntry>> routing_entries();

/// Reads one family's listing of `ip route show table all` (`rules` false)
/// or `ip rule show` (`rules` true) as routing_entries() does.
std::vector<RoutingEntry> parse_routing_listing(std::string_view listing, RoutingEntry::Kind kind, int family);

/// Removes one entry.
Status remove_routing_entry(const RoutingEntry& entry);

/// The entry's line in a record ("route4 TEXT", "rule6 TEXT"), and back.
std::string routing_record_line(const RoutingEntry& entry);
Result<RoutingEntry> parse_routing_record_line(std::string_view line);

}  // namespace platform::net
