/*
 * Reads and writes the backup file's JSON and checks its values. Decoding parses the text once,
 * then per-struct decoders built on `member`, `text_member`, `integer_member` and `list_member`
 * fill the structs, giving each error a path such as "backup.windows_adapters[1].Gateways[0]".
 * `decode_backup` then runs `validate_adapters` and `validate_proxy`, so one bad value fails the
 * whole file. `encode_backup` writes `ordered_json`, so members keep a fixed order, and it writes
 * an absent list as null so it decodes back as none. `decode_adapter_listing` does not validate;
 * callers must run `validate_adapters` themselves.
 */
#include "network/network_backup.h"

#include "network/adapter_dns.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "network/address.h"

namespace korvald::network {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::Error;
using platform::Result;

// Decoding is written out by hand rather than with nlohmann's from_json so
// that a wrong type names the member it was found in, and so that a null
// list stays distinguishable from an empty one.

std::string kind(const json& j) { return j.type_name(); }

// Gives texts such as "backup.proxy.ProxyServer: expected a string, got number".
Error type_error(const std::string& where, const char* want, const json& got) {
  return Error(where + ": expected " + want + ", got " + kind(got));
}

// An absent key and a null value are treated alike, so every caller falls back to its default for
// both.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A missing or null text reads as "", so no text member is ever required.
Result<std::string> text_member(const json& obj, const char* key, const std::string& where) {
  const json* v = member(obj, key);
  if (!v) return std::string();
  if (!v->is_string()) return type_error(where + "." + key, "a string", *v);
  return v->get<std::string>();
}

// A missing or null integer reads as 0; ranges are checked later, in `validate_adapters`.
Result<int64_t> integer_member(const json& obj, const char* key, const std::string& where) {
  const json* v = member(obj, key);
  if (!v) return int64_t{0};
  // nlohmann stores non-negative integers as unsigned, so this branch takes negative ones and the
  // next takes the rest up to INT64_MAX; floats and larger values fail.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  return type_error(where + "." + key, "an integer", *v);
}

// A list member in any form ConvertTo-Json prints: an array, null (none),
// a lone element in place of a one-element array, or Windows PowerShell's
// {"value": [...], "Count": n} wrapping.
template <class T, class DecodeOne>
Result<std::optional<std::vector<T>>> list_member(const json& obj, const char* key, const std::string& where,
                                                  DecodeOne decode_one) {
  // Absent or null gives none, which stays distinct from an empty array.
  const json* v = member(obj, key);
  if (!v) return std::optional<std::vector<T>>();
  const json* items = v;
  // Only an object with both "Count" and an array "value" is unwrapped; any other object is
  // decoded as a lone element.
  if (v->is_object() && v->contains("Count") && v->contains("value") && (*v)["value"].is_array()) {
    items = &(*v)["value"];
  }
  std::vector<T> out;
  std::string base = where + "." + key;
  // A lone element's error path has no index, for example "backup.windows_adapters".
  if (!items->is_array()) {
    auto one = decode_one(*items, base);
    if (!one.ok()) return one.error();
    out.push_back(std::move(one.value()));
    return std::optional<std::vector<T>>(std::move(out));
  }
  // The first element that fails ends decoding, and its path names its index.
  for (size_t i = 0; i < items->size(); ++i) {
    auto one = decode_one((*items)[i], base + "[" + std::to_string(i) + "]");
    if (!one.ok()) return one.error();
    out.push_back(std::move(one.value()));
  }
  return std::optional<std::vector<T>>(std::move(out));
}

Result<std::string> decode_text(const json& j, const std::string& where) {
  if (!j.is_string()) return type_error(where, "a string", j);
  return j.get<std::string>();
}

Result<IPConfig> decode_ip_config(const json& j, const std::string& where) {
  if (!j.is_object()) return type_error(where, "an object", j);
  IPConfig ip;
  auto address = text_member(j, "IPAddress", where);
  if (!address.ok()) return address.error();
  auto prefix = integer_member(j, "PrefixLength", where);
  if (!prefix.ok()) return prefix.error();
  ip.IPAddress = std::move(address.value());
  ip.PrefixLength = prefix.value();
  return ip;
}

Result<AdapterConfig> decode_adapter(const json& j, const std::string& where) {
  if (!j.is_object()) return type_error(where, "an adapter object", j);
  AdapterConfig a;
  auto index = integer_member(j, "InterfaceIndex", where);
  if (!index.ok()) return index.error();
  a.InterfaceIndex = index.value();
  auto alias = text_member(j, "InterfaceAlias", where);
  if (!alias.ok()) return alias.error();
  a.InterfaceAlias = std::move(alias.value());
  auto dhcp = text_member(j, "Dhcp", where);
  if (!dhcp.ok()) return dhcp.error();
  a.Dhcp = std::move(dhcp.value());
  auto ips = list_member<IPConfig>(j, "IPConfigs", where, decode_ip_config);
  if (!ips.ok()) return ips.error();
  a.IPConfigs = std::move(ips.value());
  auto gateways = list_member<std::string>(j, "Gateways", where, decode_text);
  if (!gateways.ok()) return gateways.error();
  a.Gateways = std::move(gateways.value());
  auto dns = list_member<std::string>(j, "DNSServers", where, decode_text);
  if (!dns.ok()) return dns.error();
  a.DNSServers = std::move(dns.value());
  // Set only when present and not null, so an older backup keeps none while a stored "" stays "".
  if (member(j, "NameServer")) {
    auto own = text_member(j, "NameServer", where);
    if (!own.ok()) return own.error();
    a.NameServer = std::move(own.value());
  }
  return a;
}

Result<ProxySettings> decode_proxy(const json& j, const std::string& where) {
  if (!j.is_object()) return type_error(where, "an object", j);
  ProxySettings p;
  if (const json* v = member(j, "ProxyEnable")) {
    // Negative numbers and floats fail the unsigned test; 4294967296 fails the bound.
    if (!v->is_number_unsigned() || v->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
      return type_error(where + ".ProxyEnable", "a 32-bit unsigned integer", *v);
    }
    p.ProxyEnable = v->get<uint32_t>();
  }
  // These stay none when absent or null, unlike the WinHTTP values below, which become "".
  std::pair<const char*, std::optional<std::string>*> optional_texts[] = {{"ProxyServer", &p.ProxyServer},
                                                                          {"ProxyOverride", &p.ProxyOverride}};
  for (auto& [key, field] : optional_texts) {
    if (!member(j, key)) continue;
    auto v = text_member(j, key, where);
    if (!v.ok()) return v.error();
    *field = std::move(v.value());
  }
  std::pair<const char*, std::string*> texts[] = {{"WinHttpProxy", &p.WinHttpProxy},
                                                  {"WinHttpBypass", &p.WinHttpBypass}};
  for (auto& [key, field] : texts) {
    auto v = text_member(j, key, where);
    if (!v.ok()) return v.error();
    *field = std::move(v.value());
  }
  return p;
}

Result<HalfRoute> decode_half_route(const json& j, const std::string& where) {
  if (!j.is_object()) return type_error(where, "an object", j);
  auto destination = text_member(j, "destination", where);
  if (!destination.ok()) return destination.error();
  auto gateway = text_member(j, "gateway", where);
  if (!gateway.ok()) return gateway.error();
  // A route that decodes but is not a half-default one through an IPv4 gateway fails the whole
  // connection record.
  if (!is_half_default(destination.value()) || !is_ipv4_literal(gateway.value())) {
    return Error(where + " is not a half-default route through an IPv4 gateway");
  }
  return HalfRoute{std::move(destination.value()), std::move(gateway.value())};
}

Result<ConnectionRecord> decode_connection(const json& j, const std::string& where) {
  if (!j.is_object()) return type_error(where, "an object", j);
  ConnectionRecord record;
  std::pair<const char*, std::string*> texts[] = {
      {"server", &record.server}, {"gateway", &record.gateway}, {"id", &record.id},
      {"dns_adapter", &record.dns_adapter}};
  for (auto& [key, field] : texts) {
    auto v = text_member(j, key, where);
    if (!v.ok()) return v.error();
    *field = std::move(v.value());
  }
  // An empty server or gateway means "none" and is allowed.
  for (const std::string* address : {&record.server, &record.gateway}) {
    if (!address->empty() && !is_ipv4_literal(*address)) {
      return Error(where + " address " + quote_text(*address) + " is not an IPv4 address");
    }
  }
  if (!record.dns_adapter.empty() && !is_adapter_name(record.dns_adapter)) {
    return Error(where + " adapter " + quote_text(record.dns_adapter) + " is not an adapter name");
  }
  // Absent or null leaves `routes_before` as none, which differs from an empty list of routes.
  auto before = list_member<HalfRoute>(j, "routes_before", where, decode_half_route);
  if (!before.ok()) return before.error();
  record.routes_before = std::move(before.value());
  return record;
}

// Rejects control bytes, DEL and everything above it, and the double quote; a blank passes only
// when `blanks` is set. The 2048-byte limit is checked after the characters, and an empty text
// passes.
bool printable_ascii(const std::string& text, bool blanks) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e || c == '"' || (!blanks && c == ' ')) return false;
  }
  return text.size() <= 2048;
}

// Service entries are decoded for type only; no validation runs on them later.
Result<ServiceConfig> decode_service(const json& j, const std::string& where) {
  if (!j.is_object()) return type_error(where, "an object", j);
  ServiceConfig s;
  std::pair<const char*, std::string*> texts[] = {{"ServiceName", &s.ServiceName}, {"Mode", &s.Mode},
                                                  {"IPAddress", &s.IPAddress},     {"SubnetMask", &s.SubnetMask},
                                                  {"Router", &s.Router}};
  for (auto& [key, field] : texts) {
    auto v = text_member(j, key, where);
    if (!v.ok()) return v.error();
    *field = std::move(v.value());
  }
  auto dns = list_member<std::string>(j, "DNSServers", where, decode_text);
  if (!dns.ok()) return dns.error();
  s.DNSServers = std::move(dns.value());
  return s;
}

// Parse failures come back as an `Error` carrying nlohmann's message instead of an exception.
Result<json> parse_json(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return Error(e.what());
  }
}

// None is written as null and an empty list as [], so the two stay apart after a round trip;
// `IPConfig` needs an object per item, while strings are pushed as they are.
template <class T>
ordered_json list_json(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  ordered_json out = ordered_json::array();
  for (const auto& item : *list) {
    if constexpr (std::is_same_v<T, IPConfig>) {
      out.push_back(ordered_json{{"IPAddress", item.IPAddress}, {"PrefixLength", item.PrefixLength}});
    } else {
      out.push_back(item);
    }
  }
  return out;
}

Error invalid(size_t index, const AdapterConfig& a, const std::string& what) {
  return Error("adapter " + std::to_string(index) + " (" + quote_text(a.InterfaceAlias) + "): " + what);
}

// The static empty vector keeps the returned reference valid after the call returns.
template <class T>
const std::vector<T>& or_empty(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> empty;
  return list ? *list : empty;
}

}  // namespace

Result<std::string> encode_backup(const NetworkBackup& backup) {
  ordered_json root = ordered_json::object();
  // Empty top-level lists are left out; decoding reads an absent list as empty, so the result
  // compares equal after a round trip.
  if (!backup.windows_adapters.empty()) {
    ordered_json adapters = ordered_json::array();
    for (const auto& a : backup.windows_adapters) {
      adapters.push_back(ordered_json{{"InterfaceIndex", a.InterfaceIndex},
                                      {"InterfaceAlias", a.InterfaceAlias},
                                      {"Dhcp", a.Dhcp},
                                      {"IPConfigs", list_json(a.IPConfigs)},
                                      {"Gateways", list_json(a.Gateways)},
                                      {"DNSServers", list_json(a.DNSServers)}});
      // `NameServer` is written only when set, so none and "" stay apart.
      if (a.NameServer) adapters.back()["NameServer"] = *a.NameServer;
    }
    root["windows_adapters"] = std::move(adapters);
  }
  if (!backup.mac_services.empty()) {
    ordered_json services = ordered_json::array();
    for (const auto& s : backup.mac_services) {
      services.push_back(ordered_json{{"ServiceName", s.ServiceName},
                                      {"Mode", s.Mode},
                                      {"IPAddress", s.IPAddress},
                                      {"SubnetMask", s.SubnetMask},
                                      {"Router", s.Router},
                                      {"DNSServers", list_json(s.DNSServers)}});
    }
    root["mac_services"] = std::move(services);
  }
  if (backup.proxy) {
    const ProxySettings& p = *backup.proxy;
    // One generic lambda serves both the `uint32_t` and the string optionals: none is written as
    // null.
    auto optional = [](const auto& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
    root["proxy"] = ordered_json{{"ProxyEnable", optional(p.ProxyEnable)},
                                 {"ProxyServer", optional(p.ProxyServer)},
                                 {"ProxyOverride", optional(p.ProxyOverride)},
                                 {"WinHttpProxy", p.WinHttpProxy},
                                 {"WinHttpBypass", p.WinHttpBypass}};
  }
  if (const auto& c = backup.connection) {
    // `dns_adapter` is added only when non-empty and `routes_before` only when present; decoding
    // restores "" and none for them.
    ordered_json record{{"server", c->server}, {"gateway", c->gateway}, {"id", c->id}};
    if (c->routes_before) {
      ordered_json routes = ordered_json::array();
      for (const HalfRoute& r : *c->routes_before) {
        routes.push_back(ordered_json{{"destination", r.destination}, {"gateway", r.gateway}});
      }
      record["routes_before"] = std::move(routes);
    }
    if (!c->dns_adapter.empty()) record["dns_adapter"] = c->dns_adapter;
    root["connection"] = std::move(record);
  }
  try {
    // Indented by two blanks, with `ensure_ascii` off and invalid UTF-8 replaced instead of
    // thrown, so the catch only sees other JSON errors.
    return root.dump(2, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const ordered_json::exception& e) {
    return Error(e.what());
  }
}

Result<NetworkBackup> decode_backup(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed.ok()) return parsed.error();
  const json& root = parsed.value();
  if (!root.is_object()) return type_error("backup", "an object", root);
  NetworkBackup backup;
  auto adapters = list_member<AdapterConfig>(root, "windows_adapters", "backup", decode_adapter);
  if (!adapters.ok()) return adapters.error();
  // Absent or null lists become empty vectors here.
  backup.windows_adapters = or_empty(adapters.value());
  auto services = list_member<ServiceConfig>(root, "mac_services", "backup", decode_service);
  if (!services.ok()) return services.error();
  backup.mac_services = or_empty(services.value());
  if (const json* proxy = member(root, "proxy")) {
    auto p = decode_proxy(*proxy, "backup.proxy");
    if (!p.ok()) return p.error();
    backup.proxy = std::move(p.value());
  }
  if (const json* connection = member(root, "connection")) {
    auto c = decode_connection(*connection, "backup.connection");
    if (!c.ok()) return c.error();
    backup.connection = std::move(c.value());
  }
  // Validation runs only after everything has decoded; connection values were already checked
  // inside `decode_connection`.
  if (auto ok = validate_adapters(backup.windows_adapters); !ok) return ok.error();
  if (backup.proxy) {
    if (auto ok = validate_proxy(*backup.proxy); !ok) return ok.error();
  }
  return backup;
}

Result<std::vector<AdapterConfig>> decode_adapter_listing(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed.ok()) return parsed.error();
  const json& root = parsed.value();
  // A non-array is tried as one adapter object; if that fails, the error reports that a list was
  // expected, not the adapter's own fault.
  if (!root.is_array()) {
    Error as_list = type_error("adapters", "a list", root);
    auto one = decode_adapter(root, "adapter");
    if (!one.ok()) return as_list;
    return std::vector<AdapterConfig>{std::move(one.value())};
  }
  std::vector<AdapterConfig> out;
  for (size_t i = 0; i < root.size(); ++i) {
    auto one = decode_adapter(root[i], "adapters[" + std::to_string(i) + "]");
    if (!one.ok()) return one.error();
    out.push_back(std::move(one.value()));
  }
  return out;
}

platform::Status validate_adapters(const std::vector<AdapterConfig>& adapters) {
  for (size_t i = 0; i < adapters.size(); ++i) {
    const AdapterConfig& a = adapters[i];
    // Accepts 1 to 4294967295; the decoder's default of 0 fails here.
    if (a.InterfaceIndex < 1 || a.InterfaceIndex > int64_t{std::numeric_limits<uint32_t>::max()}) {
      return invalid(i, a, "interface index " + std::to_string(a.InterfaceIndex) + " out of range");
    }
    const auto& ips = or_empty(a.IPConfigs);
    for (size_t k = 0; k < ips.size(); ++k) {
      if (!is_ipv4_literal(ips[k].IPAddress)) {
        return invalid(i, a, "IPConfigs[" + std::to_string(k) + "] address " + quote_text(ips[k].IPAddress) +
                                 " is not an IPv4 address");
      }
      if (ips[k].PrefixLength < 0 || ips[k].PrefixLength > 32) {
        return invalid(i, a, "IPConfigs[" + std::to_string(k) + "] prefix length " +
                                 std::to_string(ips[k].PrefixLength) + " out of range 0-32");
      }
    }
    // None and "" both give an empty list, so only a set value is checked.
    const std::vector<std::string> own = name_servers(a.NameServer.value_or(""));
    std::pair<const char*, const std::vector<std::string>*> lists[] = {
        {"Gateways", &or_empty(a.Gateways)}, {"DNSServers", &or_empty(a.DNSServers)}, {"NameServer", &own}};
    for (auto& [name, list] : lists) {
      for (size_t k = 0; k < list->size(); ++k) {
        if (!is_ipv4_literal((*list)[k])) {
          return invalid(i, a, std::string(name) + "[" + std::to_string(k) + "] " + quote_text((*list)[k]) +
                                   " is not an IPv4 address");
        }
      }
    }
  }
  return {};
}

// Splits on commas and blanks and drops empty items: "a, b,,c" gives "a", "b", "c". The appended
// comma flushes the last item.
std::vector<std::string> name_servers(const std::string& value) {
  std::vector<std::string> out;
  std::string item;
  for (char c : value + ",") {
    if (c == ',' || c == ' ') {
      if (!item.empty()) out.push_back(std::move(item));
      item.clear();
    } else {
      item += c;
    }
  }
  return out;
}

platform::Status validate_proxy(const ProxySettings& p) {
  std::pair<const char*, const std::string*> values[] = {{"ProxyServer", p.ProxyServer ? &*p.ProxyServer : nullptr},
                                                         {"ProxyOverride", p.ProxyOverride ? &*p.ProxyOverride : nullptr},
                                                         {"WinHttpProxy", &p.WinHttpProxy},
                                                         {"WinHttpBypass", &p.WinHttpBypass}};
  for (auto& [name, value] : values) {
    // Names starting with "WinHttp" must have no blanks; the Internet Settings values may have
    // them.
    const bool winhttp = std::string_view(name).starts_with("WinHttp");
    // Absent optionals were given a null pointer above and are skipped here.
    if (value && !printable_ascii(*value, !winhttp)) {
      return Error(std::string("proxy value ") + name + " " + quote_text(*value) + " cannot be put back");
    }
  }
  return {};
}

}  // namespace korvald::network
