#include "tunnel/singbox/singbox_hardening.h"

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "platform/ascii.h"
#include "tunnel/singbox/singbox_json.h"

namespace korvald::tunnel::singbox {
namespace {

using nlohmann::json;
using Names = std::vector<std::string_view>;

// How an outbound, an endpoint or a DNS server reaches its server.
const Names kDial = {"detour",         "bind_interface",  "inet4_bind_address", "inet6_bind_address",
                     "routing_mark",   "reuse_addr",      "connect_timeout",    "tcp_fast_open",
                     "tcp_multi_path", "udp_fragment",    "domain_resolver",    "domain_strategy",
                     "network_strategy", "network_type",  "fallback_network_type", "fallback_delay"};
const Names kServer = {"server", "server_port"};

// A client's TLS: certificates and keys inline only (every *_path member
// would have the engine read a file of the caller's choosing).
const Names kTls = {"enabled",      "disable_sni",  "server_name",  "insecure",      "alpn",
                    "min_version",  "max_version",  "cipher_suites", "curve_preferences", "certificate",
                    "certificate_public_key_sha256", "client_certificate", "client_key", "fragment",
                    "fragment_fallback_delay", "record_fragment", "utls", "reality", "ech"};
const Names kUtls = {"enabled", "fingerprint"};
const Names kReality = {"enabled", "public_key", "short_id"};
const Names kEch = {"enabled", "config", "pq_signature_schemes_enabled", "dynamic_record_sizing_disabled",
                    "query_server_name"};
const Names kTransport = {"type",         "host",         "path",          "method",
                          "headers",      "idle_timeout", "ping_timeout",  "max_early_data",
                          "early_data_header_name", "service_name", "permit_without_stream"};
const Names kMultiplex = {"enabled", "protocol", "max_connections", "min_streams", "max_streams", "padding", "brutal"};
const Names kBrutal = {"enabled", "up_mbps", "down_mbps"};
const Names kObfs = {"type", "password"};
const Names kPeer = {"server",         "server_port", "address",  "port",     "public_key",
                     "pre_shared_key", "allowed_ips", "reserved", "persistent_keepalive_interval"};

struct TypeMembers {
  std::string_view type;
  /// Besides "type", "tag", and for those with `dials` the dial members.
  Names members;
  bool dials;
};

const std::vector<TypeMembers> kOutbounds = {
    {"direct", {"override_address", "override_port"}, true},
    {"block", {}, false},
    {"dns", {}, false},
    {"selector", {"outbounds", "default", "interrupt_exist_connections"}, false},
    {"urltest", {"outbounds", "url", "interval", "tolerance", "idle_timeout", "interrupt_exist_connections"}, false},
    {"vless", {"server", "server_port", "uuid", "flow", "network", "tls", "packet_encoding", "multiplex", "transport"}, true},
    {"vmess",
     {"server", "server_port", "uuid", "security", "alter_id", "global_padding", "authenticated_length", "network",
      "tls", "packet_encoding", "multiplex", "transport"},
     true},
    {"trojan", {"server", "server_port", "password", "network", "tls", "multiplex", "transport"}, true},
    {"shadowsocks",
     {"server", "server_port", "method", "password", "plugin", "plugin_opts", "network", "udp_over_tcp", "multiplex"},
     true},
    {"shadowtls", {"server", "server_port", "version", "password", "tls"}, true},
    {"hysteria",
     {"server", "server_port", "server_ports", "hop_interval", "up", "up_mbps", "down", "down_mbps", "obfs", "auth",
      "auth_str", "recv_window_conn", "recv_window", "disable_mtu_discovery", "network", "tls"},
     true},
    {"hysteria2",
     {"server", "server_port", "server_ports", "hop_interval", "up_mbps", "down_mbps", "obfs", "password", "network",
      "tls", "brutal_debug"},
     true},
    {"tuic",
     {"server", "server_port", "uuid", "password", "congestion_control", "udp_relay_mode", "udp_over_stream",
      "zero_rtt_handshake", "heartbeat", "network", "tls"},
     true},
    {"anytls",
     {"server", "server_port", "password", "idle_session_check_interval", "idle_session_timeout", "min_idle_session",
      "tls"},
     true},
    {"wireguard",
     {"server", "server_port", "system_interface", "gso", "interface_name", "local_address", "private_key", "peers",
      "peer_public_key", "pre_shared_key", "reserved", "workers", "mtu", "network"},
     true},
    {"socks", {"server", "server_port", "version", "username", "password", "network", "udp_over_tcp"}, true},
    {"http", {"server", "server_port", "username", "password", "path", "headers", "tls"}, true},
    // The key itself, never a key file.
    {"ssh",
     {"server", "server_port", "user", "password", "private_key", "private_key_passphrase", "host_key",
      "host_key_algorithms", "client_version"},
     true},
};

const std::vector<TypeMembers> kEndpoints = {
    // No listen_port: the endpoint would wait for peers on every address.
    {"wireguard", {"system", "name", "mtu", "address", "private_key", "peers", "udp_timeout", "workers"}, true},
};

// DNS servers that reach a server over the network, and "hosts" with its
// entries inline (never its files), never the ones that hand queries to
// other programs. "dhcp" is refused before: the engine is built without it.
const std::vector<TypeMembers> kDnsServers = {
    {"local", {"prefer_go"}, true},
    {"udp", {"server", "server_port"}, true},
    {"tcp", {"server", "server_port"}, true},
    {"tls", {"server", "server_port", "tls"}, true},
    {"quic", {"server", "server_port", "tls"}, true},
    {"https", {"server", "server_port", "path", "headers", "tls"}, true},
    {"h3", {"server", "server_port", "path", "headers", "tls"}, true},
    {"fakeip", {"inet4_range", "inet6_range"}, false},
    {"hosts", {"predefined"}, false},
};
// A server of the older form, told by its address.
const Names kLegacyDnsServer = {"tag", "address", "address_resolver", "address_strategy", "strategy", "detour",
                                "client_subnet"};
const Names kLegacyDnsSchemes = {"udp", "tcp", "tls", "https", "quic", "h3", "rcode"};
// The older form's FakeIP ranges, still read by the engine.
const Names kLegacyFakeIp = {"enabled", "inet4_range", "inet6_range"};

const Names kLocalListener = {"type",          "tag",         "listen",       "listen_port", "users",
                              "tcp_fast_open", "tcp_multi_path", "udp_fragment", "udp_timeout", "sniff",
                              "sniff_override_destination", "sniff_timeout", "domain_strategy"};
const Names kUser = {"username", "password"};
// A direct inbound relays what reaches it to one fixed place; without
// override_address and override_port that is where the connection was going.
const Names kDirectInbound = {"network"};
const Names kTun = {"type",          "tag",          "interface_name", "address",  "inet4_address", "inet6_address",
                    "mtu",           "gso",          "auto_route",
                    "strict_route",  "route_address", "route_exclude_address", "inet4_route_address",
                    "inet6_route_address", "inet4_route_exclude_address", "inet6_route_exclude_address",
                    "route_address_set", "route_exclude_address_set", "endpoint_independent_nat", "udp_timeout",
                    "stack",         "include_interface", "exclude_interface", "include_uid", "include_uid_range",
                    "exclude_uid",   "exclude_uid_range", "sniff", "sniff_override_destination", "sniff_timeout",
                    "domain_strategy"};

const Names kLog = {"level", "timestamp", "disabled"};
const Names kDns = {"servers",          "rules",         "final",       "strategy", "disable_cache",
                    "disable_expire",   "independent_cache", "cache_capacity", "reverse_mapping", "client_subnet",
                    "fakeip"};
const Names kRoute = {"rules",           "rule_set",          "final",       "auto_detect_interface",
                      "default_interface", "default_mark",    "default_domain_resolver", "default_network_strategy",
                      "default_network_type", "default_fallback_network_type", "default_fallback_delay",
                      "find_process"};
const Names kRemoteRuleSet = {"type", "tag", "format", "url", "download_detour", "update_interval"};
const Names kInlineRuleSet = {"type", "tag", "rules"};
const Names kTop = {"log", "dns", "inbounds", "outbounds", "endpoints", "route", "experimental"};
// The engine's cache of rule sets, selections and FakeIP mappings, at the
// service's own path (set with the controller); and the controller's mode.
const Names kExperimental = {"cache_file", "clash_api"};
const Names kCacheFile = {"enabled", "store_fakeip", "store_rdrc", "rdrc_timeout", "cache_id"};
const Names kClashApi = {"default_mode"};
// The controller's web pages: a folder the engine would download, write and
// serve as the administrator.
const Names kExternalUi = {"external_ui", "external_ui_download_url", "external_ui_download_detour"};

// Every member a route or DNS rule may hold: what it matches and what it
// does. A member outside this list is refused rather than removed, since a
// rule without one of its conditions matches more than it said.
const Names kRule = {
    "type", "mode", "rules", "invert", "inbound", "ip_version", "network", "auth_user", "protocol", "client",
    "domain", "domain_suffix", "domain_keyword", "domain_regex", "source_ip_cidr", "source_ip_is_private",
    "ip_cidr", "ip_is_private", "ip_accept_any", "source_port", "source_port_range", "port", "port_range",
    "process_name", "process_path", "process_path_regex", "package_name", "user", "user_id", "clash_mode",
    "network_type", "network_is_expensive", "network_is_constrained", "wifi_ssid", "wifi_bssid",
    "interface_address", "network_interface_address", "default_interface_address", "rule_set",
    "rule_set_ip_cidr_match_source", "rule_set_ipcidr_match_source", "rule_set_ip_cidr_accept_empty", "query_type",
    "outbound", "server", "action", "override_address", "override_port", "network_strategy", "fallback_delay",
    "udp_disable_domain_unmapping", "udp_connect", "udp_timeout", "tls_fragment", "tls_fragment_fallback_delay",
    "tls_record_fragment", "method", "no_drop", "sniffer", "timeout", "strategy", "disable_cache", "rewrite_ttl",
    "client_subnet", "rcode", "answer", "ns", "extra"};

bool allowedName(const Names& names, std::string_view key) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return engineKeyMatches(key, n); });
}

std::string lowerText(const json& value) {
  if (!value.is_string()) return "";
  return platform::ascii_lower(value.get<std::string>());
}

std::string textOf(const json* value) { return value && value->is_string() ? value->get<std::string>() : ""; }

bool isLoopbackAddress(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

class Keeper {
 public:
  explicit Keeper(const logging::Logger& log) : log_(log) {}

  platform::Status run(json& config) {
    if (!config.is_object()) return {};
    keepOnly(config, "", kTop);
    if (json* log = member(config, "log")) keepOnly(*log, "log", kLog);
    if (json* experimental = member(config, "experimental")) keepExperimental(*experimental);
    filterList(config, "inbounds", [&](json& in, const std::string& f) { return keepInbound(in, f); });
    filterList(config, "outbounds", [&](json& out, const std::string& f) { return keepTyped(out, f, kOutbounds); });
    filterList(config, "endpoints", [&](json& e, const std::string& f) { return keepTyped(e, f, kEndpoints); });
    if (json* dns = member(config, "dns"); dns && dns->is_object()) {
      keepOnly(*dns, "dns", kDns);
      if (json* fakeip = member(*dns, "fakeip")) keepOnly(*fakeip, "dns.fakeip", kLegacyFakeIp);
      if (auto dhcp = refuseDhcp(*dns); !dhcp.ok()) return dhcp;
      filterList(*dns, "servers", [&](json& s, const std::string& f) { return keepDnsServer(s, f); }, "dns.");
      if (auto checked = checkRules(*dns, "dns"); !checked.ok()) return checked;
    }
    if (json* route = member(config, "route"); route && route->is_object()) {
      keepOnly(*route, "route", kRoute);
      filterList(*route, "rule_set", [&](json& r, const std::string& f) { return keepRuleSet(r, f); }, "route.");
      if (auto checked = checkRules(*route, "route"); !checked.ok()) return checked;
      if (auto checked = checkInlineRuleSets(*route); !checked.ok()) return checked;
    }
    return checkReferences(config);
  }

 private:
  static json* member(json& object, std::string_view name) {
    return object.is_object() ? engineMember(object, name) : nullptr;
  }

  void warn(const std::string& field) {
    log_.warn("removed unsafe setting from caller configuration", {{"field", field}});
  }

  void keepExperimental(json& experimental) {
    if (!experimental.is_object()) return;
    keepOnly(experimental, "experimental", kExperimental);
    if (json* cache = member(experimental, "cache_file")) keepOnly(*cache, "experimental.cache_file", kCacheFile);
    json* clash = member(experimental, "clash_api");
    if (!clash || !clash->is_object()) return;
    std::vector<std::string> doomed;
    for (auto it = clash->begin(); it != clash->end(); ++it) {
      if (!allowedName(kClashApi, it.key())) doomed.push_back(it.key());
    }
    for (const std::string& key : doomed) {
      clash->erase(key);
      if (allowedName(kExternalUi, key)) {
        log_.warn("removed unsafe setting from caller configuration",
                  {{"field", "experimental.clash_api." + key},
                   {"reason", "the engine would download, write and serve that folder as the administrator"}});
      } else {
        warn("experimental.clash_api." + key);
      }
    }
  }

  // A DHCP server would make the engine fail at its start: it is built
  // without DHCP.
  static platform::Status refuseDhcp(json& dns) {
    json* servers = member(dns, "servers");
    if (!servers || !servers->is_array()) return {};
    for (size_t i = 0; i < servers->size(); ++i) {
      const json& s = (*servers)[i];
      const std::string type = lowerText(engineMember(s, "type") ? *engineMember(s, "type") : json());
      const std::string address = lowerText(engineMember(s, "address") ? *engineMember(s, "address") : json());
      if (type == "dhcp" || (!engineMember(s, "type") && address.starts_with("dhcp://"))) {
        return platform::Error("dns.servers[" + std::to_string(i) +
                               "] is a DHCP server, which this client cannot use: name the DNS server's address instead");
      }
    }
    return {};
  }

  static std::string join(const std::string& prefix, std::string_view name) {
    return prefix.empty() ? std::string(name) : prefix + "." + std::string(name);
  }

  // Removes every member not named in `allowed`, one warning each.
  void keepOnly(json& object, const std::string& field, const Names& allowed) {
    if (!object.is_object()) return;
    std::vector<std::string> doomed;
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (!allowedName(allowed, it.key())) doomed.push_back(it.key());
    }
    for (const std::string& key : doomed) {
      object.erase(key);
      warn(join(field, key));
    }
  }

  // Keeps the entries of the list `name` that `keep` accepts, noting the
  // tags of the removed ones (the rest of the text may name them).
  void filterList(json& holder, std::string_view name, const std::function<bool(json&, const std::string&)>& keep,
                  const std::string& prefix = "") {
    json* list = member(holder, name);
    if (!list || !list->is_array()) return;
    json kept = json::array();
    for (size_t i = 0; i < list->size(); ++i) {
      json& entry = (*list)[i];
      const std::string field = prefix + std::string(name) + "[" + std::to_string(i) + "]";
      if (keep(entry, field)) {
        kept.push_back(std::move(entry));
        continue;
      }
      warn(field);
      std::string tag = textOf(entry.is_object() ? engineMember(entry, "tag") : nullptr);
      if (!tag.empty()) removedTags_.emplace(tag, field);
    }
    *list = std::move(kept);
  }

  void keepTls(json& holder, const std::string& field) {
    json* tls = member(holder, "tls");
    if (!tls) return;
    const std::string f = field + ".tls";
    keepOnly(*tls, f, kTls);
    if (json* u = member(*tls, "utls")) keepOnly(*u, f + ".utls", kUtls);
    if (json* r = member(*tls, "reality")) keepOnly(*r, f + ".reality", kReality);
    if (json* e = member(*tls, "ech")) keepOnly(*e, f + ".ech", kEch);
  }

  void keepNested(json& entry, const std::string& field) {
    keepTls(entry, field);
    if (json* t = member(entry, "transport")) keepOnly(*t, field + ".transport", kTransport);
    if (json* m = member(entry, "multiplex")) {
      keepOnly(*m, field + ".multiplex", kMultiplex);
      if (json* b = member(*m, "brutal")) keepOnly(*b, field + ".multiplex.brutal", kBrutal);
    }
    if (json* o = member(entry, "obfs"); o && o->is_object()) keepOnly(*o, field + ".obfs", kObfs);
    if (json* peers = member(entry, "peers"); peers && peers->is_array()) {
      for (size_t i = 0; i < peers->size(); ++i) {
        keepOnly((*peers)[i], field + ".peers[" + std::to_string(i) + "]", kPeer);
      }
    }
  }

  bool keepTyped(json& entry, const std::string& field, const std::vector<TypeMembers>& types) {
    if (!entry.is_object()) return false;
    const std::string type = lowerText(engineMember(entry, "type") ? *engineMember(entry, "type") : json());
    auto found = std::find_if(types.begin(), types.end(), [&](const TypeMembers& t) { return t.type == type; });
    if (found == types.end()) return false;
    Names allowed = found->members;
    allowed.insert(allowed.end(), {"type", "tag"});
    if (found->dials) allowed.insert(allowed.end(), kDial.begin(), kDial.end());
    keepOnly(entry, field, allowed);
    keepNested(entry, field);
    return true;
  }

  bool keepDnsServer(json& server, const std::string& field) {
    if (!server.is_object()) return false;
    // Hosts files are read as the administrator; inline entries only.
    if (lowerText(engineMember(server, "type") ? *engineMember(server, "type") : json()) == "hosts" &&
        engineMember(server, "path")) {
      return false;
    }
    if (engineMember(server, "type")) return keepTyped(server, field, kDnsServers);
    // The older form: "local", an address, or SCHEME://address.
    const std::string address = lowerText(engineMember(server, "address") ? *engineMember(server, "address") : json());
    size_t scheme = address.find("://");
    if (address.empty() ||
        (scheme != std::string::npos && !allowedName(kLegacyDnsSchemes, std::string_view(address).substr(0, scheme)))) {
      return false;
    }
    keepOnly(server, field, kLegacyDnsServer);
    return true;
  }

  bool keepRuleSet(json& set, const std::string& field) {
    if (!set.is_object()) return false;
    const std::string type = lowerText(engineMember(set, "type") ? *engineMember(set, "type") : json());
    if (type == "inline") {
      keepOnly(set, field, kInlineRuleSet);
      return true;
    }
    if (type != "remote") return false;
    keepOnly(set, field, kRemoteRuleSet);
    return true;
  }

  // A tun inbound's routes leave nothing beside the tunnel: without the
  // strict route, traffic the engine does not take (IPv6 when the tunnel
  // has none) goes out over the physical link. Here the strict route is
  // the engine's "unreachable" rules; on Windows its filters let only the
  // tunnel adapter and the engine send DNS. Where a tunnel has no IPv6,
  // Windows needs a filter of the service's own beside it (outbound IPv6
  // blocked on every other adapter while connected, the server's own
  // address excepted), which only a Windows machine can show at work.
  void requireStrictRoute(json& tun, const std::string& field) {
    json* strict = member(tun, "strict_route");
    if (strict && strict->is_boolean() && strict->get<bool>()) return;
    if (strict) {
      *strict = true;
    } else {
      tun["strict_route"] = true;
    }
    log_.warn("set strict_route on the caller's tun inbound", {{"field", join(field, "strict_route")}});
  }

  // An inline rule set's rules are checked as route rules are.
  platform::Status checkInlineRuleSets(json& route) {
    json* sets = member(route, "rule_set");
    if (!sets || !sets->is_array()) return {};
    for (size_t i = 0; i < sets->size(); ++i) {
      json* rules = member((*sets)[i], "rules");
      if (!rules) continue;
      if (auto checked = checkRuleList(*rules, "route.rule_set[" + std::to_string(i) + "].rules"); !checked.ok()) {
        return checked;
      }
    }
    return {};
  }

  // Proxy inbounds serve whoever reaches them: only on loopback, and the
  // tun inbound without the firewall redirection that outlives the engine.
  bool keepInbound(json& in, const std::string& field) {
    if (!in.is_object()) return false;
    const std::string type = lowerText(engineMember(in, "type") ? *engineMember(in, "type") : json());
    if (type == "tun") {
      keepOnly(in, field, kTun);
      requireStrictRoute(in, field);
      return true;
    }
    if (type != "mixed" && type != "socks" && type != "http" && type != "direct") return false;
    if (!isLoopbackAddress(textOf(engineMember(in, "listen")))) return false;
    Names allowed = kLocalListener;
    if (type == "direct") allowed.insert(allowed.end(), kDirectInbound.begin(), kDirectInbound.end());
    keepOnly(in, field, allowed);
    if (json* users = member(in, "users"); users && users->is_array()) {
      for (size_t i = 0; i < users->size(); ++i) keepOnly((*users)[i], field + ".users[" + std::to_string(i) + "]", kUser);
    }
    return true;
  }

  platform::Status checkRuleList(json& rules, const std::string& field) {
    if (!rules.is_array()) return {};
    for (size_t i = 0; i < rules.size(); ++i) {
      json& rule = rules[i];
      const std::string f = field + "[" + std::to_string(i) + "]";
      if (!rule.is_object()) continue;
      for (auto it = rule.begin(); it != rule.end(); ++it) {
        if (!allowedName(kRule, it.key())) return platform::Error(f + "." + it.key() + " is not allowed");
      }
      if (json* inner = engineMember(rule, "rules")) {
        if (auto checked = checkRuleList(*inner, f + ".rules"); !checked.ok()) return checked;
      }
    }
    return {};
  }

  platform::Status checkRules(json& section, const std::string& name) {
    json* rules = member(section, "rules");
    return rules ? checkRuleList(*rules, name + ".rules") : platform::Status{};
  }

  // Every tag a member names; `names` reads a text or a list of texts.
  void collect(const json* value, const std::string& where, std::vector<std::pair<std::string, std::string>>& out) {
    if (!value) return;
    for (const json& v : value->is_array() ? *value : json::array({*value})) {
      if (v.is_string()) out.emplace_back(v.get<std::string>(), where);
      // A resolver may be an object naming its server.
      if (v.is_object()) collect(engineMember(v, "server"), where, out);
    }
  }

  void collectRules(const json* rules, const std::string& field, std::vector<std::pair<std::string, std::string>>& out) {
    if (!rules || !rules->is_array()) return;
    for (size_t i = 0; i < rules->size(); ++i) {
      const json& rule = (*rules)[i];
      const std::string f = field + "[" + std::to_string(i) + "]";
      if (!rule.is_object()) continue;
      for (std::string_view name : {"outbound", "server", "rule_set"}) {
        collect(engineMember(rule, name), f + "." + std::string(name), out);
      }
      collectRules(engineMember(rule, "rules"), f + ".rules", out);
    }
  }

  void collectList(json& config, std::string_view list, const Names& names,
                   std::vector<std::pair<std::string, std::string>>& out, const std::string& prefix = "") {
    json* entries = member(config, list);
    if (!entries || !entries->is_array()) return;
    for (size_t i = 0; i < entries->size(); ++i) {
      const std::string f = prefix + std::string(list) + "[" + std::to_string(i) + "]";
      for (std::string_view name : names) collect(member((*entries)[i], name), f + "." + std::string(name), out);
    }
  }

  // The engine refuses a text that names a tag no entry carries; the
  // refusal names what was removed, which is what the caller must change.
  platform::Status checkReferences(json& config) {
    if (removedTags_.empty()) return {};
    std::vector<std::pair<std::string, std::string>> refs;
    collectList(config, "outbounds", {"outbounds", "default", "detour"}, refs);
    collectList(config, "endpoints", {"detour"}, refs);
    if (json* dns = member(config, "dns")) {
      collect(member(*dns, "final"), "dns.final", refs);
      collectRules(member(*dns, "rules"), "dns.rules", refs);
      collectList(*dns, "servers", {"detour", "address_resolver", "domain_resolver"}, refs, "dns.");
    }
    if (json* route = member(config, "route")) {
      collect(member(*route, "final"), "route.final", refs);
      collect(member(*route, "default_domain_resolver"), "route.default_domain_resolver", refs);
      collectRules(member(*route, "rules"), "route.rules", refs);
      collectList(*route, "rule_set", {"download_detour"}, refs, "route.");
    }
    collectList(config, "inbounds", {"route_address_set", "route_exclude_address_set"}, refs);
    for (const auto& [tag, where] : refs) {
      auto removed = removedTags_.find(tag);
      if (removed != removedTags_.end()) {
        return platform::Error(removed->second + " (\"" + tag + "\") is not allowed, and " + where + " names it");
      }
    }
    return {};
  }

  const logging::Logger& log_;
  std::map<std::string, std::string> removedTags_;
};

}  // namespace

platform::Status keepClientSettings(const logging::Logger& log, nlohmann::json& config) {
  return Keeper(log).run(config);
}

}  // namespace korvald::tunnel::singbox
