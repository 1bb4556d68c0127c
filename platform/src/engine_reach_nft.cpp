// The nftables form of the engines' block of this machine.
#include "platform/engine_reach.h"

#include <arpa/inet.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "nft_run.h"

namespace platform::reach {
namespace {

// nftables resolves a control group's folder below this mount.
constexpr std::string_view kCgroupMount = "/sys/fs/cgroup/";
// Tables made and removed by this guard carry this prefix. A group folder ending in
// "quillon-child-123-0" yields the table "quillon_child_123_0".
constexpr std::string_view kTablePrefix = "quillon_child_";

bool is_ipv6(const std::string& address) {
  in6_addr a6{};
  return ::inet_pton(AF_INET6, address.c_str(), &a6) == 1;
}

bool is_ip(const std::string& address) {
  in_addr a4{};
  return ::inet_pton(AF_INET, address.c_str(), &a4) == 1 || is_ipv6(address);
}

// Folder and table names go into the ruleset text, so only letters, digits, '/', '-', '_' and '.'
// pass; an empty name or one with ".." is refused.
bool plain_folder(std::string_view folder) {
  if (folder.empty() || folder.find("..") != std::string_view::npos) return false;
  for (char c : folder) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// With no '/' in the folder, rfind gives npos, and npos + 1 wraps to 0, so the whole string is
// kept.
std::string table_name(const std::string& group_folder) {
  std::string base = group_folder.substr(group_folder.rfind('/') + 1);
  for (char& c : base) {
    if (c == '-') c = '_';
  }
  return base;
}

class NftBlock : public Block {
 public:
  explicit NftBlock(std::string table) : table_(std::move(table)) {}
  // Deleting the table lifts the block; a failed delete is ignored.
  ~NftBlock() override { (void)nft::run("delete table inet " + table_ + "\n"); }

 private:
  std::string table_;
};

class NftGuard : public Guard {
 public:
  Result<std::unique_ptr<Block>> add(const Target& target, const std::vector<Allowed>& allowed) override {
    const std::string table = table_name(target.group_folder);
    if (!std::string_view(table).starts_with(kTablePrefix)) {
      return Error("the engine's control group is not one of this program's own");
    }
    std::string rules = ruleset(table, target, allowed);
    if (rules.empty()) return Error("the engine's block cannot be written for " + target.group_folder);
    // A table of the same name (an unclean end's, with the same process
    // number) is replaced.
    (void)nft::run("delete table inet " + table + "\n");
    auto added = nft::run(rules);
    if (!added.ok()) return added.error();
    return std::unique_ptr<Block>(new NftBlock(table));
  }

  void remove_stale() override { nft::remove_tables_of_ended_processes(std::string(kTablePrefix)); }
};

}  // namespace

// Answers an empty string, which add takes as refusal, when the folder is not below the cgroup
// mount, the level is below 1, a name is not plain, or an allowed entry has a bad address or port
// 0. The folder "/sys/fs/cgroup/a/quillon-child-7-0" at level 2 matches as level 2
// "a/quillon-child-7-0".
std::string ruleset(const std::string& table, const Target& target, const std::vector<Allowed>& allowed) {
  if (!std::string_view(target.group_folder).starts_with(kCgroupMount) || target.group_level < 1) return "";
  const std::string folder = target.group_folder.substr(kCgroupMount.size());
  if (!plain_folder(folder) || !plain_folder(table)) return "";
  // New connections of the child only: its answers on its own listeners
  // belong to connections another program opened.
  const std::string child =
      "socket cgroupv2 level " + std::to_string(target.group_level) + " \"" + folder + "\" ct state new ";
  std::string out = "table inet " + table + " {\n  chain connect {\n    type filter hook output priority filter; policy accept;\n";
  // The accept rules are written before the rejects, since the first matching verdict ends the
  // chain.
  for (const Allowed& a : allowed) {
    if (!is_ip(a.address) || a.port == 0) return "";
    out += "    " + child + (is_ipv6(a.address) ? "ip6" : "ip") + " daddr " + a.address + " " +
           (a.protocol == Allowed::Protocol::Tcp ? "tcp" : "udp") + " dport " + std::to_string(a.port) + " accept\n";
  }
  // Loopback v4, loopback v6 and any local address: TCP is refused with a reset, everything else
  // with ICMP admin-prohibited. The chain's policy accepts all other traffic.
  for (const std::string& to : {std::string("ip daddr 127.0.0.0/8"), std::string("ip6 daddr ::1"),
                                std::string("fib daddr type local")}) {
    out += "    " + child + to + " meta l4proto tcp reject with tcp reset\n";
    out += "    " + child + to + " reject with icmpx admin-prohibited\n";
  }
  out += "  }\n}\n";
  return out;
}

std::vector<Allowed> stub_resolver(const std::string& resolv_conf) {
  std::vector<Allowed> out;
  std::ifstream in(resolv_conf);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, address;
    if (!(words >> key >> address) || key != "nameserver") continue;
    in_addr a4{};
    in6_addr a6{};
    bool loopback = false;
    if (::inet_pton(AF_INET, address.c_str(), &a4) == 1) {
      loopback = (ntohl(a4.s_addr) >> 24) == 127;
    } else if (::inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
      loopback = IN6_IS_ADDR_LOOPBACK(&a6);
    }
    if (!loopback) continue;
    for (auto protocol : {Allowed::Protocol::Udp, Allowed::Protocol::Tcp}) {
      Allowed a{protocol, address, 53};
      bool seen = false;
      for (const Allowed& b : out) seen = seen || b == a;
      if (!seen) out.push_back(a);
    }
  }
  return out;
}

// One guard is shared by every caller, made on the first call.
std::shared_ptr<Guard> system_guard() {
  static auto guard = std::make_shared<NftGuard>();
  return guard;
}

}  // namespace platform::reach
