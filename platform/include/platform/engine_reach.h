#pragma once
// Keeping a child off this machine: a child started under a block opens no
// new connection to this machine (the loopback ranges and the machine's own
// addresses, IPv4 and IPv6) except to the endpoints it was given. Answers
// on the child's own listeners are not new connections and are unaffected,
// and so is everything else on the machine.
//
// On Windows the block is a WFP filter on the program's application
// identity (engine_reach_win32.cpp). Here it is an nftables table of this
// program's own that matches the child's control group; it is added before
// the child starts and removed once the child has ended, and tables an
// earlier run left behind are removed at start-up.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform::reach {

/// An endpoint of this machine the child may still open connections to.
struct Allowed {
  enum class Protocol { Tcp, Udp };
  Protocol protocol = Protocol::Tcp;
  /// An IP literal of this machine: "127.0.0.1", "::1".
  std::string address;
  uint16_t port = 0;
  bool operator==(const Allowed&) const = default;
};

/// The child a block applies to.
struct Target {
  /// The program's path: its application identity on Windows.
  std::string program;
  /// Here: the child's own control group, as its folder below the cgroup v2
  /// mount, its depth in the hierarchy and its id.
  std::string group_folder;
  int group_level = 0;
  uint64_t group_id = 0;
};

/// One block in force; destroying it removes it.
class Block {
 public:
  virtual ~Block() = default;
};

/// The operating system's interface for such blocks.
class Guard {
 public:
  virtual ~Guard() = default;
  /// Puts the block for `target` in force, or says why it cannot be.
  virtual Result<std::unique_ptr<Block>> add(const Target& target, const std::vector<Allowed>& allowed) = 0;
  /// Removes the blocks an earlier run of this program left behind (one
  /// that ended without removing them); blocks of a running one stay.
  virtual void remove_stale() = 0;
};

/// The operating system's own form.
std::shared_ptr<Guard> system_guard();

/// "tcp:127.0.0.1:5000", "udp:[::1]:53".
std::string text_of(const Allowed& allowed);

/// The system's stub resolver where this machine has one: port 53, UDP and
/// TCP, of each name server of /etc/resolv.conf that is a loopback address.
std::vector<Allowed> stub_resolver(const std::string& resolv_conf = "/etc/resolv.conf");

/// The nftables ruleset that blocks `target`, as the table `table` (exposed
/// for its tests).
std::string ruleset(const std::string& table, const Target& target, const std::vector<Allowed>& allowed);

}  // namespace platform::reach
