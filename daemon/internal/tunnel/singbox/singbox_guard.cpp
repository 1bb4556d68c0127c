#include "tunnel/singbox/singbox_guard.h"

#include <algorithm>
#include <set>
#include <utility>

#include "network/machine_address.h"
#include "platform/ascii.h"
#include "tunnel/singbox/singbox_json.h"

namespace korvald::tunnel::singbox {
namespace {

using nlohmann::json;

// The actions that end the matching; any other (and any unknown one) lets
// it go on with a destination that may have changed.
bool endsMatching(const json& rule) {
  const json* action = engineMember(rule, "action");
  if (!action || action->is_null()) return true;
  return action->is_string() && (*action == "route" || *action == "reject" || *action == "hijack-dns");
}

class OverrideFilter {
 public:
  OverrideFilter(const logging::Logger& log, network::AddressRanges guarded) : log_(log), guarded_(std::move(guarded)) {}

  void apply(json& object, const std::string& field) {
    if (!object.is_object()) return;
    std::vector<std::string> doomed;
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (engineKeyMatches(it.key(), "override_address") && !allowed(it.value())) doomed.push_back(it.key());
    }
    for (const std::string& key : doomed) {
      object.erase(key);
      log_.warn("removed unsafe setting from caller configuration", {{"field", field + ".override_address"}});
    }
  }

  void applyToList(json& config, std::string_view name) {
    json* list = engineMember(config, name);
    if (!list || !list->is_array()) return;
    for (size_t i = 0; i < list->size(); ++i) apply((*list)[i], std::string(name) + "[" + std::to_string(i) + "]");
  }

 private:
  bool allowed(const json& value) const {
    if (!value.is_string()) return false;
    auto address = network::parse_address(value.get<std::string>());
    return address && !guarded_.contains(*address);
  }

  const logging::Logger& log_;
  network::AddressRanges guarded_;
};

// The addresses a configuration gives this machine once the engine runs:
// those of its tun inbounds and of its endpoints (such as WireGuard's own end
// of the tunnel), without their prefix lengths.
std::vector<std::string> configuredAddresses(const json& config) {
  std::vector<std::string> out;
  auto collect = [&](const json& holder, std::string_view name) {
    const json* list = engineMember(holder, name);
    if (!list) return;
    for (const json& a : list->is_array() ? *list : json::array({*list})) {
      if (a.is_string()) out.push_back(a.get<std::string>().substr(0, a.get<std::string>().find('/')));
    }
  };
  if (const json* inbounds = engineMember(config, "inbounds"); inbounds && inbounds->is_array()) {
    for (const json& in : *inbounds) {
      const json* type = engineMember(in, "type");
      if (!type || *type != "tun") continue;
      for (std::string_view name : {"address", "inet4_address", "inet6_address"}) collect(in, name);
    }
  }
  if (const json* endpoints = engineMember(config, "endpoints"); endpoints && endpoints->is_array()) {
    for (const json& e : *endpoints) collect(e, "address");
  }
  return out;
}

// The tags of the outbounds that may send a connection out directly: the
// direct ones, and the selectors and URL tests that may choose one.
std::set<std::string> directTags(const json& config) {
  std::set<std::string> direct;
  const json* outbounds = engineMember(config, "outbounds");
  if (!outbounds || !outbounds->is_array()) return direct;
  auto tagOf = [](const json& o) {
    const json* tag = engineMember(o, "tag");
    return tag && tag->is_string() ? tag->get<std::string>() : std::string();
  };
  for (bool grew = true; grew;) {
    grew = false;
    for (const json& o : *outbounds) {
      if (!o.is_object() || direct.count(tagOf(o))) continue;
      const json* type = engineMember(o, "type");
      bool goesDirect = type && *type == "direct";
      if (const json* members = engineMember(o, "outbounds"); members && members->is_array()) {
        for (const json& m : *members) goesDirect = goesDirect || (m.is_string() && direct.count(m.get<std::string>()));
      }
      if (goesDirect && !tagOf(o).empty()) grew = direct.insert(tagOf(o)).second || grew;
    }
  }
  return direct;
}

// Whether a connection that matches no rule leaves directly: through
// "final", else through the first outbound.
bool finalGoesDirect(const json& config, const std::set<std::string>& direct) {
  const json* route = engineMember(config, "route");
  const json* final = route && route->is_object() ? engineMember(*route, "final") : nullptr;
  if (final && final->is_string() && !final->get<std::string>().empty()) return direct.count(final->get<std::string>());
  const json* outbounds = engineMember(config, "outbounds");
  if (!outbounds || !outbounds->is_array() || outbounds->empty() || !(*outbounds)[0].is_object()) return false;
  const json* type = engineMember((*outbounds)[0], "type");
  const json* tag = engineMember((*outbounds)[0], "tag");
  return (type && *type == "direct") || (tag && tag->is_string() && direct.count(tag->get<std::string>()));
}

// A rule that routes to a direct outbound and may match a destination given
// by name: an outbound that resolves the name itself would reach whatever it
// resolves to, after the guard looked at the name alone.
bool routesNameDirect(const json& rule, const std::set<std::string>& direct) {
  if (!endsMatching(rule)) return false;
  const json* action = engineMember(rule, "action");
  if (action && action->is_string() && *action != "route") return false;
  const json* outbound = engineMember(rule, "outbound");
  if (!outbound || !outbound->is_string() || !direct.count(outbound->get<std::string>())) return false;
  if (engineMember(rule, "type")) return true;
  for (std::string_view name : {"domain", "domain_suffix", "domain_keyword", "domain_regex", "rule_set"}) {
    if (engineMember(rule, name)) return true;
  }
  // Address conditions alone never match a name that was not resolved.
  return !engineMember(rule, "ip_cidr") && !engineMember(rule, "ip_is_private");
}

// The rule's conditions with the action "resolve": the destination becomes
// the addresses the name resolves to, which the next guard then sees.
json resolveFirst(const json& rule) {
  json resolve = json::object();
  for (auto it = rule.begin(); it != rule.end(); ++it) {
    bool action = false;
    for (std::string_view name : {"action", "outbound", "override_address", "override_port", "network_strategy",
                                  "fallback_delay", "udp_disable_domain_unmapping", "udp_connect", "udp_timeout",
                                  "tls_fragment", "tls_fragment_fallback_delay", "tls_record_fragment"}) {
      action = action || engineKeyMatches(it.key(), name);
    }
    if (!action) resolve[it.key()] = it.value();
  }
  resolve["action"] = "resolve";
  return resolve;
}

// The tags of the entries of `list` that `keep` accepts.
template <typename Keep>
std::set<std::string> tagsWhere(const json& config, std::string_view list, Keep keep) {
  std::set<std::string> tags;
  const json* entries = engineMember(config, list);
  if (!entries || !entries->is_array()) return tags;
  for (const json& e : *entries) {
    const json* type = engineMember(e, "type");
    const json* tag = engineMember(e, "tag");
    if (type && type->is_string() && tag && tag->is_string() && keep(type->get<std::string>(), e)) {
      tags.insert(tag->get<std::string>());
    }
  }
  return tags;
}

// The direct inbounds listen on loopback only and keep no override, so what
// reaches them goes to their own loopback address, which the guard refuses:
// their one use is a local DNS port.
std::set<std::string> directInbounds(const json& config) {
  return tagsWhere(config, "inbounds", [](const std::string& type, const json& in) {
    return type == "direct" && !engineMember(in, "override_address") && !engineMember(in, "override_port");
  });
}

// The outbounds of type "dns" (the older form of handing a connection to
// the engine's DNS).
std::set<std::string> dnsOutbounds(const json& config) {
  return tagsWhere(config, "outbounds", [](const std::string& type, const json&) { return type == "dns"; });
}

// A rule that hands what only a local DNS port receives to the engine's
// DNS: no connection leaves, so it may come before the guard.
bool answersLocalDnsPort(const json& rule, const std::set<std::string>& direct, const std::set<std::string>& dns) {
  if (!rule.is_object()) return false;
  const json* inbound = engineMember(rule, "inbound");
  if (!inbound || engineMember(rule, "invert") || engineMember(rule, "type")) return false;
  bool any = false;
  for (const json& in : inbound->is_array() ? *inbound : json::array({*inbound})) {
    if (!in.is_string() || !direct.count(in.get<std::string>())) return false;
    any = true;
  }
  const json* action = engineMember(rule, "action");
  const json* outbound = engineMember(rule, "outbound");
  const bool hijack = action && *action == "hijack-dns";
  const bool toDns = (!action || *action == "route") && outbound && outbound->is_string() &&
                     dns.count(outbound->get<std::string>());
  return any && (hijack || toDns);
}

// The host of "[v6]:port", "host:port" or a bare host.
std::string hostOf(std::string_view authority) {
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    return std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t colon = authority.find(':');
  // More than one colon: an IPv6 address without brackets and without a port.
  if (colon != std::string_view::npos && authority.find(':', colon + 1) == std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  return std::string(authority);
}

// SCHEME://AUTHORITY/...: the scheme (lower-case, empty without one) and the host.
std::pair<std::string, std::string> splitUrl(const std::string& url) {
  size_t sep = url.find("://");
  std::string scheme;
  std::string_view rest(url);
  if (sep != std::string::npos) {
    scheme = platform::ascii_lower(std::string_view(url).substr(0, sep));
    rest.remove_prefix(sep + 3);
  }
  return {scheme, hostOf(rest.substr(0, rest.find_first_of("/?#")))};
}

class TargetCheck {
 public:
  explicit TargetCheck(network::AddressRanges guarded) : guarded_(std::move(guarded)) {}

  platform::Status host(const json* value, const std::string& field) const {
    if (!value || !value->is_string()) return {};
    const std::string text = value->get<std::string>();
    auto address = network::parse_address(network::usual_form(text));
    if (address && guarded_.contains(*address)) {
      return platform::Error(field + " (\"" + text + "\") is this machine, which the engine may not reach");
    }
    return {};
  }

  platform::Status url(const json* value, const std::string& field, bool webOnly) const {
    if (!value || !value->is_string()) return {};
    auto [scheme, host] = splitUrl(value->get<std::string>());
    if (webOnly && scheme != "http" && scheme != "https") {
      return platform::Error(field + " must be an http or https address");
    }
    const json hostText = host;
    return this->host(&hostText, field);
  }

 private:
  network::AddressRanges guarded_;
};

template <typename F>
platform::Status eachEntry(const json& holder, std::string_view name, const std::string& prefix, F check) {
  const json* list = engineMember(holder, name);
  if (!list || !list->is_array()) return {};
  for (size_t i = 0; i < list->size(); ++i) {
    if (!(*list)[i].is_object()) continue;
    if (auto checked = check((*list)[i], prefix + std::string(name) + "[" + std::to_string(i) + "]"); !checked.ok()) {
      return checked;
    }
  }
  return {};
}

platform::Status checkPeers(const TargetCheck& check, const json& entry, const std::string& field,
                            std::string_view addressName) {
  return eachEntry(entry, "peers", field + ".", [&](const json& peer, const std::string& f) {
    return check.host(engineMember(peer, addressName), f + "." + std::string(addressName));
  });
}

}  // namespace

platform::Status refuseLocalTargets(const json& config, const std::vector<std::string>& ownAddresses) {
  if (!config.is_object()) return {};
  std::vector<std::string> own = ownAddresses;
  for (std::string& a : configuredAddresses(config)) own.push_back(std::move(a));
  const TargetCheck check(network::AddressRanges(network::machine_ranges(own)));
  auto outbound = [&](const json& o, const std::string& f) -> platform::Status {
    if (auto c = check.host(engineMember(o, "server"), f + ".server"); !c.ok()) return c;
    if (auto c = check.url(engineMember(o, "url"), f + ".url", false); !c.ok()) return c;
    return checkPeers(check, o, f, "server");
  };
  if (auto c = eachEntry(config, "outbounds", "", outbound); !c.ok()) return c;
  if (auto c = eachEntry(config, "endpoints", "", [&](const json& e, const std::string& f) {
        return checkPeers(check, e, f, "address");
      });
      !c.ok()) {
    return c;
  }
  if (const json* dns = engineMember(config, "dns"); dns && dns->is_object()) {
    auto server = [&](const json& s, const std::string& f) -> platform::Status {
      if (auto c = check.host(engineMember(s, "server"), f + ".server"); !c.ok()) return c;
      return check.url(engineMember(s, "address"), f + ".address", false);
    };
    if (auto c = eachEntry(*dns, "servers", "dns.", server); !c.ok()) return c;
  }
  if (const json* route = engineMember(config, "route"); route && route->is_object()) {
    auto ruleSet = [&](const json& r, const std::string& f) { return check.url(engineMember(r, "url"), f + ".url", true); };
    if (auto c = eachEntry(*route, "rule_set", "route.", ruleSet); !c.ok()) return c;
  }
  return {};
}

json localDestinationRule(const std::vector<std::string>& ownAddresses) {
  return {{"ip_cidr", network::machine_ranges(ownAddresses)},
          {"domain_regex", json::array({"(?i)^(.+\\.)?localhost\\.?$"})},
          {"action", "reject"}};
}

platform::Status guardLocalDestinations(const logging::Logger& log, json& config,
                                        const std::vector<std::string>& ownAddresses) {
  json& route = engineMemberOrAdd(config, "route");
  if (route.is_null()) route = json::object();
  if (!route.is_object()) return platform::Error("route is not an object");
  json& rules = engineMemberOrAdd(route, "rules");
  if (rules.is_null()) rules = json::array();
  if (!rules.is_array()) return platform::Error("route.rules is not a list");

  std::vector<std::string> own = ownAddresses;
  for (std::string& a : configuredAddresses(config)) {
    if (std::find(own.begin(), own.end(), a) == own.end()) own.push_back(std::move(a));
  }
  const json guard = localDestinationRule(own);
  OverrideFilter overrides(log, network::AddressRanges(guard["ip_cidr"].get<std::vector<std::string>>()));
  const std::set<std::string> direct = directTags(config);
  json guarded = json::array();
  const std::set<std::string> localDnsPorts = directInbounds(config);
  const std::set<std::string> dnsTags = dnsOutbounds(config);
  for (const json& rule : rules) {
    if (answersLocalDnsPort(rule, localDnsPorts, dnsTags)) guarded.push_back(rule);
  }
  guarded.push_back(guard);
  for (size_t i = 0; i < rules.size(); ++i) {
    json& rule = rules[i];
    overrides.apply(rule, "route.rules[" + std::to_string(i) + "]");
    if (rule.is_object() && routesNameDirect(rule, direct)) {
      guarded.push_back(resolveFirst(rule));
      guarded.push_back(guard);
    }
    guarded.push_back(std::move(rule));
    if (!endsMatching(guarded.back())) guarded.push_back(guard);
  }
  // What matches no rule goes to the final outbound.
  if (finalGoesDirect(config, direct)) {
    guarded.push_back({{"action", "resolve"}});
    guarded.push_back(guard);
  }
  rules = std::move(guarded);
  overrides.applyToList(config, "inbounds");
  overrides.applyToList(config, "outbounds");
  return {};
}

}  // namespace korvald::tunnel::singbox
