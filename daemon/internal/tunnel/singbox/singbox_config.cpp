#include "tunnel/singbox/singbox_config.h"

#include <arpa/inet.h>

#include <filesystem>
#include <set>

#include "service_files/service_folder.h"
#include "platform/known_folders.h"
#include "platform/local_addresses.h"
#include "platform/safe_file.h"
#include "tunnel/free_port.h"
#include "tunnel/singbox/singbox_json.h"

namespace korvald::tunnel::singbox {
namespace {

using nlohmann::json;

// The tun address of a proxy protocol, whose server hands out none: a
// private one (the engine's own default), so that the engine routes the
// traffic into vpn0.
constexpr const char* kProxyTunAddress = "172.19.0.1/30";

// A request without an MTU gets the engine's own default MTU for the tun
// device, the size it carries most through.
constexpr int64_t kDefaultTunMtu = 9000;
// The WireGuard endpoint alone, on a system interface named vpn0: the
// kernel's TCP/IP stack hands its packets straight to WireGuard, with no
// tun inbound and no second user-space stack between them; that costs about
// a third of the processor time per byte of the tun inbound's shape
// (bench/README.md). Routes, the private ranges and the server going
// direct, and the adapter's DNS are then the service's (wireguard_road.cpp),
// and the traffic counters are the interface's.
//
// On Windows the endpoint's interface is a wintun adapter of the engine's
// own named vpn0, which the engine makes with the endpoint and which goes
// with it (its routes and DNS with it), a kill of the engine included; the
// service gives it its routes and DNS through `route` and `netsh` as here.
// Only a Windows machine shows that adapter made and gone, IPv6 refused on
// an adapter without an IPv6 address (the strong host model leaves a
// connection no source address), and the adapter's DNS taken by the
// resolver ahead of the physical adapter's (its metric).
// The size the reference WireGuard gives its interface: a 1500-byte link
// less WireGuard's own headers over IPv6.
constexpr int64_t kDefaultWireguardMtu = 1420;
// A proxy protocol's tun uses the mixed stack (the kernel's TCP, a
// user-space stack for the rest), which carries the most there; it takes
// the next address of the tun prefix as its own, so a host address gets a
// /30 where that leaves room. A prefix without that room keeps the
// user-space stack alone.
constexpr const char* kProxyTunStack = "mixed";
constexpr const char* kUserSpaceStack = "gvisor";

// Whether an IPv4 address with a prefix leaves the mixed stack its own
// address: the next one, inside the prefix and not its broadcast address.
bool roomForStackAddress(const std::string& address) {
  const size_t slash = address.find('/');
  if (slash == std::string::npos) return false;
  const std::string bits = address.substr(slash + 1);
  in_addr ip{};
  if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos ||
      ::inet_pton(AF_INET, address.substr(0, slash).c_str(), &ip) != 1) {
    return false;
  }
  const int length = std::stoi(bits);
  if (length > 30) return false;
  const uint32_t hostMask = length == 0 ? ~0u : (1u << (32 - length)) - 1;
  return (ntohl(ip.s_addr) & hostMask) + 1 < hostMask;
}

json outboundTls(const ServerConfig& cfg) { return {{"enabled", true}, {"server_name", cfg.ServerName}}; }

json protocolOutbound(const ServerConfig& cfg) {
  json out = {{"tag", "vpn-out"}, {"server", cfg.ServerAddress}, {"server_port", cfg.ServerPort}};
  if (cfg.Protocol == "trojan") {
    out["type"] = "trojan";
    out["password"] = cfg.PrivateKey;
    out["tls"] = outboundTls(cfg);
  } else if (cfg.Protocol == "hysteria2") {
    out["type"] = "hysteria2";
    out["password"] = cfg.Password;
    out["tls"] = outboundTls(cfg);
    if (cfg.UpMbps > 0) out["up_mbps"] = cfg.UpMbps;
    if (cfg.DownMbps > 0) out["down_mbps"] = cfg.DownMbps;
  } else {
    // No multiplexing: the engine's own multiplex protocol is spoken only by
    // servers of the same engine, while most VLESS servers take a
    // multiplexed connection as a request for a made-up address and carry
    // nothing; a request cannot say which kind of server it names.
    out["type"] = "vless";
    out["uuid"] = cfg.UUID;
    out["flow"] = cfg.Flow;
    json tls = outboundTls(cfg);
    tls["utls"] = {{"enabled", true}, {"fingerprint", "chrome"}};
    tls["reality"] = {{"enabled", true}, {"public_key", cfg.RealityPublicKey}, {"short_id", cfg.ShortID}};
    out["tls"] = std::move(tls);
  }
  return out;
}

json wireguardEndpoint(const ServerConfig& cfg, const WireguardAddresses& addresses, int64_t mtu) {
  json allowed = json::array({"0.0.0.0/0"});
  if (!addresses.ipv6.empty()) allowed.push_back("::/0");
  json peer = {{"address", cfg.ServerAddress},
               {"port", cfg.ServerPort},
               {"public_key", cfg.PublicKey},
               {"allowed_ips", allowed}};
  if (!cfg.PresharedKey.empty()) peer["pre_shared_key"] = cfg.PresharedKey;
  if (cfg.Keepalive > 0) peer["persistent_keepalive_interval"] = cfg.Keepalive;
  return {{"type", "wireguard"},
          {"tag", "vpn-out"},
          {"system", true},
          {"name", kWireguardInterfaceName},
          {"address", addresses.all},
          {"private_key", cfg.PrivateKey},
          {"mtu", mtu},
          {"peers", json::array({peer})}};
}

// The caller's members are read as the engine reads them (any letter case),
// so that a patch never adds a second spelling of a member it has.
bool isText(const json& obj, const char* key) {
  const json* v = engineMember(obj, key);
  return v && v->is_string();
}

std::string textOr(const json& obj, const char* key, std::string fallback) {
  return isText(obj, key) ? engineMember(obj, key)->get<std::string>() : fallback;
}

// The tag printed in its default text form, whatever its kind.
std::string printed(const json& obj, const char* key) {
  const json* v = engineMember(obj, key);
  if (!v) return "<nil>";
  return v->is_string() ? v->get<std::string>() : writeEngineJson(*v);
}

// Sets `name` under the spelling the caller used, or the exact one.
void setMember(json& obj, std::string_view name, json value) { engineMemberOrAdd(obj, name) = std::move(value); }

void eraseMember(json& obj, std::string_view name) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (engineKeyMatches(it.key(), name)) {
      obj.erase(it);
      return;
    }
  }
}

}  // namespace

WireguardAddresses wireguardAddresses(const std::string& assigned) {
  WireguardAddresses out;
  size_t start = 0;
  for (;;) {
    const size_t comma = assigned.find(',', start);
    std::string entry = assigned.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    entry.erase(0, entry.find_first_not_of(' '));
    entry.erase(entry.find_last_not_of(' ') + 1);
    const std::string ip = entry.substr(0, entry.find('/'));
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = ::inet_pton(AF_INET, ip.c_str(), &v4) == 1;
    const bool isV6 = !isV4 && ::inet_pton(AF_INET6, ip.c_str(), &v6) == 1;
    if (entry.find('/') == std::string::npos && (isV4 || isV6)) entry += isV4 ? "/32" : "/128";
    if (isV4 && out.ipv4.empty()) out.ipv4 = ip;
    if (isV6) out.ipv6.push_back(ip);
    out.all.push_back(std::move(entry));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

namespace {

json logSection() { return {{"level", "info"}, {"timestamp", true}}; }

// The endpoint alone; everything the tun inbound's routes and DNS hijack
// did is the service's.
json wireguardConfig(const ServerConfig& cfg) {
  const int64_t mtu = cfg.MTU != 0 ? cfg.MTU : kDefaultWireguardMtu;
  return {{"log", logSection()},
          {"endpoints", json::array({wireguardEndpoint(cfg, wireguardAddresses(cfg.AssignedIP), mtu)})},
          {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
          {"route", {{"final", "vpn-out"}, {"auto_detect_interface", true}}}};
}

}  // namespace

platform::Result<std::string> generateSingboxConfig(const ServerConfig& cfg) {
  if (cfg.Protocol == "wireguard") return writeEngineJson(wireguardConfig(cfg), /*indented=*/true);
  if (cfg.Protocol != "trojan" && cfg.Protocol != "hysteria2" && cfg.Protocol != "vless_reality") {
    return platform::Error("unsupported protocol: " + cfg.Protocol);
  }
  const std::string dnsServer = cfg.DNS.empty() ? "1.1.1.1" : cfg.DNS.front();
  std::string address = cfg.AssignedIP.empty() ? kProxyTunAddress : cfg.AssignedIP;
  if (address.find('/') == std::string::npos) address += roomForStackAddress(address + "/30") ? "/30" : "/32";
  const int64_t tunMtu = cfg.MTU != 0 ? cfg.MTU : kDefaultTunMtu;
  const char* stack = roomForStackAddress(address) ? kProxyTunStack : kUserSpaceStack;
  const std::string serverRoute = cfg.ServerAddress + "/32";

  json direct = {{"type", "direct"}, {"tag", "direct"}};
  json config = {
      {"log", logSection()},
      {"dns",
       {{"servers", json::array({{{"tag", "dns-remote"},
                                  {"type", "udp"},
                                  {"server", dnsServer},
                                  {"server_port", 53},
                                  {"detour", "vpn-out"}},
                                 {{"tag", "dns-local"}, {"type", "local"}}})},
        {"rules", json::array({{{"outbound", json::array({"any"})}, {"server", "dns-local"}}})},
        {"final", "dns-remote"}}},
      {"inbounds", json::array({{{"type", "tun"},
                                 {"tag", "tun-in"},
                                 {"interface_name", "vpn0"},
                                 {"address", json::array({address})},
                                 {"mtu", tunMtu},
                                 {"auto_route", true},
                                 {"strict_route", true},
                                 {"stack", stack}}})},
      {"outbounds", json::array({protocolOutbound(cfg), direct})},
      {"route",
       {{"rules", json::array({{{"port", 53}, {"action", "hijack-dns"}},
                               {{"ip_cidr", json::array({serverRoute})}, {"outbound", "direct"}},
                               {{"ip_cidr", json::array({"10.0.0.0/8", "192.168.0.0/16"})}, {"outbound", "direct"}}})},
        {"final", "vpn-out"},
        {"auto_detect_interface", true}}}};
  return writeEngineJson(config, /*indented=*/true);
}

std::string findVPNOutboundTag(const json& config) {
  if (const json* endpoints = engineMember(config, "endpoints"); endpoints && endpoints->is_array()) {
    for (const json& e : *endpoints) {
      if (!e.is_object() || !isText(e, "tag")) continue;
      std::string tag = textOr(e, "tag", "");
      if (tag != "direct" && tag != "dns-out") return tag;
    }
  }
  if (const json* outbounds = engineMember(config, "outbounds"); outbounds && outbounds->is_array()) {
    for (const json& o : *outbounds) {
      if (!o.is_object()) continue;
      std::string type = textOr(o, "type", "");
      if (type == "direct" || type == "dns" || type == "block") continue;
      std::string tag = textOr(o, "tag", "");
      if (!tag.empty()) return tag;
    }
  }
  return "vpn-out";
}

namespace {

// The tags a resolver member names: a text, or an object naming its server.
void resolverTags(const json* value, std::set<std::string>& out) {
  if (!value) return;
  if (value->is_string()) out.insert(value->get<std::string>());
  if (value->is_object()) resolverTags(engineMember(*value, "server"), out);
}

std::set<std::string> textsOf(const json* value) {
  std::set<std::string> out;
  if (!value) return out;
  for (const json& v : value->is_array() ? *value : json::array({*value})) {
    if (v.is_string()) out.insert(v.get<std::string>());
  }
  return out;
}

// Whether a DNS rule asks for the names of outbounds and endpoints: by the
// "outbound" condition, or by a domain that is one of their servers.
bool resolvesServers(const json& rule, const std::set<std::string>& serverNames) {
  if (!rule.is_object()) return false;
  if (engineMember(rule, "outbound")) return true;
  for (const std::string& domain : textsOf(engineMember(rule, "domain"))) {
    if (serverNames.count(domain)) return true;
  }
  for (const std::string& suffix : textsOf(engineMember(rule, "domain_suffix"))) {
    for (const std::string& name : serverNames) {
      if (name == suffix || (name.size() > suffix.size() && name.ends_with(suffix) &&
                             (suffix.starts_with('.') || name[name.size() - suffix.size() - 1] == '.'))) {
        return true;
      }
    }
  }
  return false;
}

// The DNS servers that resolve the addresses of the outbounds' and
// endpoints' own servers: going through a tunnel, such a lookup would wait
// for the tunnel it is needed to open.
std::set<std::string> serverResolvers(const json& root) {
  std::set<std::string> tags;
  std::set<std::string> serverNames;
  for (const char* list : {"outbounds", "endpoints"}) {
    const json* entries = engineMember(root, list);
    if (!entries || !entries->is_array()) continue;
    for (const json& e : *entries) {
      if (!e.is_object()) continue;
      resolverTags(engineMember(e, "domain_resolver"), tags);
      for (const std::string& s : textsOf(engineMember(e, "server"))) serverNames.insert(s);
      if (const json* peers = engineMember(e, "peers"); peers && peers->is_array()) {
        for (const json& p : *peers) {
          for (const char* name : {"address", "server"}) {
            for (const std::string& s : textsOf(engineMember(p, name))) serverNames.insert(s);
          }
        }
      }
    }
  }
  if (const json* route = engineMember(root, "route"); route && route->is_object()) {
    resolverTags(engineMember(*route, "default_domain_resolver"), tags);
  }
  const json* dns = engineMember(root, "dns");
  const json* rules = dns && dns->is_object() ? engineMember(*dns, "rules") : nullptr;
  if (rules && rules->is_array()) {
    for (const json& rule : *rules) {
      if (resolvesServers(rule, serverNames)) resolverTags(engineMember(rule, "server"), tags);
    }
  }
  return tags;
}

// The tag of the first direct outbound, or "".
std::string directOutboundTag(const json& root) {
  const json* outbounds = engineMember(root, "outbounds");
  if (!outbounds || !outbounds->is_array()) return "";
  for (const json& o : *outbounds) {
    if (o.is_object() && textOr(o, "type", "") == "direct" && !textOr(o, "tag", "").empty()) return textOr(o, "tag", "");
  }
  return "";
}

}  // namespace

std::string patchDNSToUDP(const logging::Logger& log, const std::string& config) {
  auto parsed = readEngineJson(config);
  if (parsed.ok() && !parsed->is_object()) parsed = platform::Error("not a JSON object");
  if (!parsed.ok()) {
    log.warn("failed to parse raw config for DNS patching", {logging::err(parsed.error())});
    return config;
  }
  json& root = parsed.value();
  json* dns = engineMember(root, "dns");
  if (!dns || !dns->is_object()) return config;
  json* servers = engineMember(*dns, "servers");
  if (!servers || !servers->is_array()) return config;

  const std::set<std::string> resolvers = serverResolvers(root);
  const std::string direct = directOutboundTag(root);
  bool changed = false;
  for (json& server : *servers) {
    if (!server.is_object()) continue;
    const std::string type = textOr(server, "type", "");
    if (type == "https" || type == "tls") {
      log.info("patching DNS server from DoH/DoT to UDP", {{"old_type", type}, {"tag", printed(server, "tag")}});
      setMember(server, "type", "udp");
      setMember(server, "server_port", 53);
      eraseMember(server, "path");
      changed = true;
    }
    if (!engineMember(server, "detour")) {
      // The resolver of the servers' own names goes direct, and so does a
      // "local" server of the typed form: without a detour, since the engine
      // refuses one to an empty direct outbound there. A server of the older
      // form without a detour would take the default outbound instead: it
      // is sent to the direct outbound by name.
      const bool typed = engineMember(server, "type") != nullptr;
      if (typed && (type == "local" || resolvers.count(textOr(server, "tag", "")))) continue;
      if (!typed && resolvers.count(textOr(server, "tag", ""))) {
        if (direct.empty()) continue;
        server["detour"] = direct;
        changed = true;
        continue;
      }
      const bool local = type == "local" || textOr(server, "tag", "") == "dns-local";
      server["detour"] = local ? std::string("direct") : findVPNOutboundTag(root);
      changed = true;
    }
  }
  if (!changed) return config;
  log.info("DNS servers patched to UDP/53 for TUN mode reliability");
  return writeEngineJson(root);
}

platform::Result<PreparedSingboxConfig> prepareSingboxConfig(const logging::Logger& log, const ServerConfig& cfg,
                                                             const EnginePolicy& policy) {
  std::string bytes;
  if (!cfg.RawSingboxConfig.empty()) {
    bytes = patchDNSToUDP(log, cfg.RawSingboxConfig);
  } else {
    auto generated = generateSingboxConfig(cfg);
    if (!generated.ok()) return generated.error();
    bytes = std::move(generated.value());
  }

  int port = kFallbackControllerPort;
  auto free = getFreePort();
  if (free.ok()) {
    port = free.value();
  } else {
    log.warn("failed to find free port for clash API, falling back to 9090", {logging::err(free.error())});
  }

  auto secret = newControllerSecret();
  if (!secret.ok()) return platform::Error::wrap("no controller secret", secret.error());
  auto own = platform::net::local_addresses();
  if (!own.ok()) return platform::Error::wrap("cannot list the machine's addresses", own.error());
  EnginePolicy current = policy;
  current.ownAddresses = std::move(own.value());
  current.cacheFile = engineCacheFile(policy.serviceFolder, cfg.CallerAccount);

  auto injected = injectController(log, bytes, port, secret.value(), current);
  if (!injected.ok()) return injected.error();
  return PreparedSingboxConfig{std::move(injected.value()), port, std::move(secret.value())};
}

std::string engineCacheFile(const std::string& serviceFolder, int64_t account) {
  if (serviceFolder.empty() || account < 0) return "";
  const std::string path = serviceFolder + "/engine-cache-" + std::to_string(account) + ".db";
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxEngineCacheBytes) std::filesystem::remove(path, ec);
  return path;
}

std::string singboxConfigPath() {
  auto path = service_files::File(kSingboxConfigFileName);
  return path ? *path : "";
}

platform::Result<std::string> writeSingboxConfig(const std::string& bytes) {
  std::string path = singboxConfigPath();
  // Read by the engine started next and removed by the clean-up after it:
  // after a power loss there is nothing to read it.
  platform::Status written =
      platform::write_file_safely(path, bytes, {.mode = 0600, .atomic_replace = true, .durable = false});
  if (!written.ok()) return written.error();
  return path;
}

}  // namespace korvald::tunnel::singbox
