/*
 * Keeps one IPv6 leak block per connection and works out, for each road, which adapters and IPv6
 * server addresses that block lets through. openvpnIPv6Allowed and singboxIPv6Allowed build a
 * platform::leak::Allowed from a parsed profile or from sing-box JSON, resolving host names at
 * that moment. IPv6Hold::hold puts a block from the guard in force with that list,
 * letAdapterThrough widens it once the engine names its adapter, and release drops it. The three
 * IPv6Hold methods share one mutex over block_ and allowed_.
 */
#include "tunnel/ipv6_hold.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "network/address.h"
#include "platform/ascii.h"

namespace korvald::tunnel {
namespace {

using nlohmann::json;

// Keeps first-seen order, so the request's server stays ahead of servers found later.
void addOnce(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// The IPv6 addresses of `host`: itself when it is a literal, else what it
// resolves to now (the engine resolves it again when it connects).
void addServer(platform::leak::Allowed& allowed, const std::string& host) {
  // Only IPv6 is held, so IPv4 literals and empty hosts add nothing.
  if (host.empty() || network::is_ipv4_literal(host)) return;
  if (network::is_ipv6_literal(host)) {
    addOnce(allowed.servers, host);
    return;
  }
  // Only plain host names are looked up; a host with ':' or '%' that is not an IPv6 literal, such
  // as fe80::1%eth0, adds nothing.
  const bool name = host.size() <= 253 && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (!name) return;
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  // SOCK_DGRAM gives one entry per address instead of one per socket type, and AI_ADDRCONFIG asks
  // for IPv6 answers only when this machine has IPv6 configured.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  // A failed lookup adds nothing, so no address of this host is let through.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    // Each answer is turned back into numeric text, and addOnce collapses any duplicates.
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 &&
        network::is_ipv6_literal(text)) {
      addOnce(allowed.servers, text);
    }
  }
  ::freeaddrinfo(found);
}

// A name the block cannot take is left out, so traffic through that adapter stays held.
void addAdapter(platform::leak::Allowed& allowed, const std::string& name) {
  if (platform::leak::is_plain_adapter_name(name)) addOnce(allowed.adapters, name);
}

std::string text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// A shared empty array stands in for a missing or non-array member, so callers can loop over it
// without checks.
const json& list(const json& obj, const char* key) {
  static const json none = json::array();
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? *it : none;
}

}  // namespace

platform::Status IPv6Hold::hold(const std::shared_ptr<platform::leak::Guard>& guard,
                                std::optional<platform::leak::Allowed> allowed, const logging::Logger& log) {
  std::lock_guard lock(mu_);
  // The old block goes first, so a hold that is skipped or refused leaves nothing held.
  block_.reset();
  if (!guard || !allowed) return {};
  auto added = guard->add(*allowed);
  if (!added.ok()) return added.error();
  block_ = std::move(added.value());
  log.info("holding IPv6 beside the tunnel", {{"let_through", platform::leak::text_of(*allowed)}});
  // This is the base list that letAdapterThrough extends.
  allowed_ = std::move(*allowed);
  return {};
}

void IPv6Hold::letAdapterThrough(const std::string& adapter, const logging::Logger& log) {
  std::lock_guard lock(mu_);
  if (!block_ || adapter.empty()) return;
  if (std::find(allowed_.adapters.begin(), allowed_.adapters.end(), adapter) != allowed_.adapters.end()) return;
  if (!platform::leak::is_plain_adapter_name(adapter)) {
    log.warn("the tunnel adapter's name is not one the IPv6 block takes, IPv6 through it stays held",
             {{"adapter", adapter}});
    return;
  }
  // The widened list is built on a copy, so allowed_ changes only once the block has taken it.
  platform::leak::Allowed more = allowed_;
  more.adapters.push_back(adapter);
  if (auto done = block_->allow(more); !done.ok()) {
    log.warn("failed to let the tunnel adapter through the IPv6 block", {{"adapter", adapter}, logging::err(done.error())});
    return;
  }
  allowed_ = std::move(more);
}

void IPv6Hold::release(const logging::Logger& log) {
  std::lock_guard lock(mu_);
  if (!block_) return;
  block_.reset();
  allowed_ = {};
  log.info("IPv6 beside the tunnel no longer held");
}

platform::leak::Allowed openvpnIPv6Allowed(const openvpn::OpenVPNProfile& profile, const std::string& server) {
  platform::leak::Allowed allowed;
  addServer(allowed, server);
  auto read = [&](const openvpn::OpenVPNDirective& d) {
    // A bare "dev" or "remote" adds nothing; only the second word is read, so for "remote
    // 2001:db8::1 443" the port is ignored.
    if (d.words.size() < 2) return;
    const std::string name = platform::ascii_lower(d.words[0]);
    if (name == "remote") addServer(allowed, d.words[1]);
    // A bare "tun" or "tap" lets the engine choose; it names the adapter
    // in its log once it has opened it.
    if (name == "dev" && d.words[1] != "tun" && d.words[1] != "tap" && d.words[1] != "null") {
      addAdapter(allowed, d.words[1]);
    }
  };
  for (const openvpn::OpenVPNDirective& d : profile) {
    read(d);
    // Directives nested one level deep, as in a <connection> block, are read too; deeper levels
    // are not.
    for (const openvpn::OpenVPNDirective& inner : d.block) read(inner);
  }
  return allowed;
}

std::optional<platform::leak::Allowed> singboxIPv6Allowed(const std::string& config, const std::string& server) {
  platform::leak::Allowed allowed;
  // Text that is not a JSON object yields none, the same as a configuration with no tunnel.
  const json parsed = json::parse(config, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  bool tunnel = false;
  for (const json& inbound : list(parsed, "inbounds")) {
    if (!inbound.is_object() || text(inbound, "type") != "tun") continue;
    tunnel = true;
    addAdapter(allowed, text(inbound, "interface_name"));
  }
  // Added before any outbound server, so the request's server leads the list.
  addServer(allowed, server);
  for (const char* section : {"outbounds", "endpoints"}) {
    for (const json& out : list(parsed, section)) {
      if (!out.is_object()) continue;
      addServer(allowed, text(out, "server"));
      // Without system true, an endpoint has no adapter of its own and does not mark a tunnel,
      // though its servers are still collected.
      if (auto system = out.find("system"); system != out.end() && system->is_boolean() && system->get<bool>()) {
        tunnel = true;
        addAdapter(allowed, text(out, "name"));
      }
      // The older WireGuard outbound on an interface of its own.
      if (auto system = out.find("system_interface");
          system != out.end() && system->is_boolean() && system->get<bool>()) {
        tunnel = true;
        addAdapter(allowed, text(out, "interface_name"));
      }
      for (const json& peer : list(out, "peers")) {
        if (peer.is_object()) addServer(allowed, text(peer, "address"));
      }
    }
  }
  // Servers found without a tun inbound or system interface still lead to nothing being held.
  if (!tunnel) return std::nullopt;
  return allowed;
}

}  // namespace korvald::tunnel
