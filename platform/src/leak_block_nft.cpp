// The nftables form of the IPv6 block: the table quillon_leak_PID on the
// output hook, in the service's own network namespace.
#include <unistd.h>

#include "nft_run.h"
#include "platform/leak_block.h"

namespace platform::leak {
namespace {

constexpr std::string_view kTablePrefix = "quillon_leak_";

std::string own_table() { return std::string(kTablePrefix) + std::to_string(::getpid()); }

// The table as `rules` has it, replacing one of the same name in the same
// transaction (the empty table first, so that the delete always finds it).
Status put(const std::string& table, const Allowed& allowed) {
  if (auto bad = check(allowed); !bad.ok()) return bad.error();
  const std::string rules = ruleset(table, allowed);
  if (rules.empty()) return Error("the IPv6 block cannot be written");
  auto done = nft::run("table inet " + table + " {}\ndelete table inet " + table + "\n" + rules);
  if (!done.ok()) return done.error();
  return {};
}

class NftBlock : public Block {
 public:
  explicit NftBlock(std::string table) : table_(std::move(table)) {}
  ~NftBlock() override { (void)nft::run("delete table inet " + table_ + "\n"); }
  Status allow(const Allowed& allowed) override { return put(table_, allowed); }

 private:
  std::string table_;
};

class NftGuard : public Guard {
 public:
  Result<std::unique_ptr<Block>> add(const Allowed& allowed) override {
    const std::string table = own_table();
    if (auto done = put(table, allowed); !done.ok()) return done.error();
    return std::unique_ptr<Block>(new NftBlock(table));
  }

  void remove_stale() override { nft::remove_tables_of_ended_processes(std::string(kTablePrefix)); }
};

}  // namespace

std::string ruleset(const std::string& table, const Allowed& allowed) {
  if (!check(allowed).ok() || !table.starts_with(kTablePrefix) ||
      !is_plain_adapter_name(table.substr(kTablePrefix.size()))) {
    return "";
  }
  std::string out = "table inet " + table + " {\n  chain hold {\n    type filter hook output priority filter; policy accept;\n"
                    "    meta nfproto != ipv6 accept\n    oifname \"lo\" accept\n";
  for (const std::string& adapter : allowed.adapters) out += "    oifname \"" + adapter + "\" accept\n";
  for (const std::string& server : allowed.servers) {
    if (is_ipv6_literal(server)) out += "    ip6 daddr " + server + " accept\n";
  }
  // The link's own: neighbour and router discovery (hop limit 255, which no
  // router passes on), listener reports to the link's MLDv2 routers, and
  // the DHCPv6 client's messages to the link's servers and relays.
  out +=
      "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 accept\n"
      "    ip6 daddr ff02::16 icmpv6 type mld2-listener-report accept\n"
      "    ip6 daddr ff02::1:2 udp sport 546 udp dport 547 accept\n"
      "    meta l4proto tcp reject with tcp reset\n"
      "    reject with icmpx admin-prohibited\n"
      "  }\n}\n";
  return out;
}

std::shared_ptr<Guard> system_guard() {
  static auto guard = std::make_shared<NftGuard>();
  return guard;
}

}  // namespace platform::leak
