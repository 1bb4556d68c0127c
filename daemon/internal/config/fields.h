/*
 * Lists each configuration type's members as visitor calls, each with a YAML key, a member name
 * and flags. Each describe overload is a template over the visitor and over a const or non-const
 * struct. That lets Load's decoder write into the members while Save and EffectiveJson only read
 * them. A visitor must accept every member type named here, and the order of the calls is the
 * order in which Save writes keys and EffectiveJson shows members. type_name supplies the type
 * texts used in decoding error messages.
 */
#pragma once
// The one description of every member of the configuration: its YAML key,
// its member name and how it is written. Decoding, Save and EffectiveJson all
// walk these lists, so a member added here reaches all three.
#include <concepts>
#include <type_traits>

#include "config/config.h"

namespace korvald::config::detail {

// Bits combined with |. preshared_key carries kOmitEmpty | kSecret, so Save drops it when empty
// and EffectiveJson masks it when set.
enum FieldFlag : unsigned {
  kPlain = 0,
  /// Left out by Save when empty or absent.
  kOmitEmpty = 1,
  /// Masked by EffectiveJson when not empty.
  kSecret = 2,
};

// Matches S with or without const, so one overload serves both Config& and const Config&. Without
// remove_const, the read-only walks of Save and EffectiveJson would find no describe.
template <class S, class T>
concept Describes = std::same_as<std::remove_const_t<S>, T>;

// Each call: v(yaml key, member name, member, flags).
template <class V, Describes<WireGuardEntry> S>
void describe(V& v, S& e) {
  // Secret but not omit-empty, so Save writes private_key even when it is empty, unlike
  // preshared_key below.
  v("private_key", "PrivateKey", e.PrivateKey, kSecret);
  v("public_key", "PublicKey", e.PublicKey, kPlain);
  v("preshared_key", "PresharedKey", e.PresharedKey, kOmitEmpty | kSecret);
  v("allowed_ips", "AllowedIPs", e.AllowedIPs, kPlain);
  v("persistent_keepalive", "PersistentKeepalive", e.PersistentKeepalive, kPlain);
  v("local_address", "LocalAddress", e.LocalAddress, kPlain);
  // Omit-empty on a list: Save leaves it out when it is unset or holds no element.
  v("dns", "DNS", e.DNS, kOmitEmpty);
  // Always written by Save, as a three-number flow sequence.
  v("reserved", "Reserved", e.Reserved, kPlain);
}

template <class V, Describes<VlessRealityEntry> S>
void describe(V& v, S& e) {
  v("uuid", "UUID", e.UUID, kSecret);
  v("flow", "Flow", e.Flow, kPlain);
  v("server_name", "ServerName", e.ServerName, kPlain);
  v("public_key", "PublicKey", e.PublicKey, kPlain);
  v("short_id", "ShortID", e.ShortID, kPlain);
  v("fingerprint", "Fingerprint", e.Fingerprint, kPlain);
}

template <class V, Describes<TrojanEntry> S>
void describe(V& v, S& e) {
  v("password", "Password", e.Password, kSecret);
  v("sni", "SNI", e.SNI, kPlain);
  v("skip_cert_verify", "SkipCertVerify", e.SkipCertVerify, kPlain);
  v("fingerprint", "Fingerprint", e.Fingerprint, kOmitEmpty);
  v("transport_type", "TransportType", e.TransportType, kOmitEmpty);
  v("transport_path", "TransportPath", e.TransportPath, kOmitEmpty);
  v("transport_host", "TransportHost", e.TransportHost, kOmitEmpty);
}

template <class V, Describes<ServerEntry> S>
void describe(V& v, S& e) {
  v("id", "ID", e.ID, kPlain);
  v("name", "Name", e.Name, kPlain);
  v("hostname", "Hostname", e.Hostname, kPlain);
  v("ip", "IP", e.IP, kPlain);
  v("port", "Port", e.Port, kPlain);
  v("country_code", "CountryCode", e.CountryCode, kPlain);
  v("country_name", "CountryName", e.CountryName, kPlain);
  v("city", "City", e.City, kPlain);
  v("protocols", "Protocols", e.Protocols, kPlain);
  v("premium", "Premium", e.Premium, kPlain);
  // The three protocol entries are omit-empty, so an absent one is left out of the saved file
  // rather than written as null.
  v("wireguard", "WireGuard", e.WireGuard, kOmitEmpty);
  v("vless_reality", "VlessReality", e.VlessReality, kOmitEmpty);
  v("trojan", "Trojan", e.Trojan, kOmitEmpty);
}

template <class V, Describes<DNSConfig> S>
void describe(V& v, S& d) {
  v("servers", "Servers", d.Servers, kPlain);
  v("fallback_servers", "FallbackServers", d.FallbackServers, kPlain);
  v("strategy", "Strategy", d.Strategy, kPlain);
}

template <class V, Describes<Config> S>
void describe(V& v, S& c) {
  v("socket_path", "SocketPath", c.SocketPath, kPlain);
  v("log_level", "LogLevel", c.LogLevel, kPlain);
  v("default_protocol", "DefaultProtocol", c.DefaultProtocol, kPlain);
  // A section: the decoder recurses into DNSConfig's own describe, so a dns mapping changes only
  // the keys it names and leaves the other DNS defaults in place.
  v("dns", "DNS", c.DNS, kPlain);
  v("kill_switch", "KillSwitch", c.KillSwitch, kPlain);
  v("auto_connect", "AutoConnect", c.AutoConnect, kPlain);
  v("mtu", "MTU", c.MTU, kPlain);
  v("split_tunnel_apps", "SplitTunnelApps", c.SplitTunnelApps, kPlain);
  // Not omit-empty, so Save writes an unset server list as an empty sequence.
  v("servers", "Servers", c.Servers, kPlain);
  v("singbox_binary", "SingBoxBinary", c.SingBoxBinary, kPlain);
  v("config_dir", "ConfigDir", c.ConfigDir, kPlain);
  v("rpc_allowed_group", "RpcAllowedGroup", c.RpcAllowedGroup, kPlain);
  // Plain text, so an empty URL is kept and saved rather than dropped.
  v("tunnel_check_url", "TunnelCheckURL", c.TunnelCheckURL, kPlain);
}

/// The type names used in decoding errors.
template <class T> constexpr const char* type_name();
// For example, "mtu: big" is reported as cannot unmarshal !!str into int64, with the value shown
// in between.
template <> constexpr const char* type_name<std::string>() { return "string"; }
template <> constexpr const char* type_name<int64_t>() { return "int64"; }
template <> constexpr const char* type_name<bool>() { return "bool"; }
template <> constexpr const char* type_name<StringList>() { return "[]string"; }
// A sequence of the wrong length stops decoding with a want-3-elements message instead of a
// mismatch naming this type.
template <> constexpr const char* type_name<std::array<int64_t, 3>>() { return "[3]int64"; }
template <> constexpr const char* type_name<Config>() { return "config.Config"; }
template <> constexpr const char* type_name<DNSConfig>() { return "config.DNSConfig"; }
template <> constexpr const char* type_name<ServerEntry>() { return "config.ServerEntry"; }
template <> constexpr const char* type_name<std::optional<std::vector<ServerEntry>>>() { return "[]config.ServerEntry"; }
template <> constexpr const char* type_name<WireGuardEntry>() { return "config.WireGuardEntry"; }
template <> constexpr const char* type_name<VlessRealityEntry>() { return "config.VlessRealityEntry"; }
template <> constexpr const char* type_name<TrojanEntry>() { return "config.TrojanEntry"; }

}  // namespace korvald::config::detail
