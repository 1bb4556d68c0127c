#pragma once
// Holding IPv6 on this machine while a tunnel is set up, up and set up
// again: under the block no IPv6 packet leaves except over loopback, over
// the tunnel adapters it names and to the VPN servers it names, and what
// the link itself needs (neighbour discovery, multicast listener reports,
// the DHCPv6 client's messages). IPv4 is left alone.
//
// Here the block is an nftables table of this program's own (its name
// carries the process number) on the output hook; on Windows WFP filters
// in a dynamic session (leak_block_win32.cpp). A table an earlier run left
// behind (one that was killed) is removed at start-up.
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform::leak {

/// What the block lets through.
struct Allowed {
  /// Tunnel adapters: plain ASCII letters and digits ("vpn0"), at most 15.
  std::vector<std::string> adapters;
  /// The VPN servers' addresses as IP literals; only the IPv6 ones need
  /// a rule, IPv4 is not held.
  std::vector<std::string> servers;
  bool operator==(const Allowed&) const = default;
};

/// One block in force; destroying it removes it.
class Block {
 public:
  virtual ~Block() = default;
  /// Replaces what the block lets through, with no moment in between
  /// without a block.
  virtual Status allow(const Allowed& allowed) = 0;
};

/// The operating system's interface for the block.
class Guard {
 public:
  virtual ~Guard() = default;
  /// Puts the block in force, or says why it cannot be (a name or an
  /// address of `allowed` that is not one is refused).
  virtual Result<std::unique_ptr<Block>> add(const Allowed& allowed) = 0;
  /// Removes the blocks an earlier run of this program left behind; those
  /// of a running one stay.
  virtual void remove_stale() = 0;
};

/// The operating system's own form.
std::shared_ptr<Guard> system_guard();

/// Whether `address` is an IPv6 literal (no zone).
bool is_ipv6_literal(const std::string& address);

/// Whether `name` may name a tunnel adapter of the block.
bool is_plain_adapter_name(const std::string& name);

/// The reason `allowed` cannot be written, or nothing.
Status check(const Allowed& allowed);

/// "adapters=vpn0,tun1 servers=2001:db8::1" (for logs and records).
std::string text_of(const Allowed& allowed);

/// The nftables ruleset of the block as the table `table`; empty when
/// `allowed` is refused (exposed for its tests).
std::string ruleset(const std::string& table, const Allowed& allowed);

}  // namespace platform::leak
