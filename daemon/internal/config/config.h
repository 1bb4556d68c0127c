#pragma once
// The service's configuration file, config.yaml: decoded over built-in
// defaults, so every key is optional.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace korvald::config {

/// A list of texts; nullopt when neither the defaults nor the file set it
/// (the file's `key: ~` also unsets it). Read it with `.value_or({})`.
using StringList = std::optional<std::vector<std::string>>;

/// WireGuard parameters of one `servers` entry.
struct WireGuardEntry {
  std::string PrivateKey;
  std::string PublicKey;
  std::string PresharedKey;
  StringList AllowedIPs;
  int64_t PersistentKeepalive = 0;
  std::string LocalAddress;
  StringList DNS;
  std::array<int64_t, 3> Reserved{};

  bool operator==(const WireGuardEntry&) const = default;
};

/// VLESS with Reality parameters of one `servers` entry.
struct VlessRealityEntry {
  std::string UUID;
  std::string Flow;
  std::string ServerName;
  std::string PublicKey;
  std::string ShortID;
  std::string Fingerprint;

  bool operator==(const VlessRealityEntry&) const = default;
};

/// Trojan parameters of one `servers` entry.
struct TrojanEntry {
  std::string Password;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string TransportType;
  std::string TransportPath;
  std::string TransportHost;

  bool operator==(const TrojanEntry&) const = default;
};

/// One element of the top-level `servers` list.
struct ServerEntry {
  std::string ID;
  std::string Name;
  std::string Hostname;
  std::string IP;
  int64_t Port = 0;
  std::string CountryCode;
  std::string CountryName;
  std::string City;
  StringList Protocols;
  bool Premium = false;
  std::optional<WireGuardEntry> WireGuard;
  std::optional<VlessRealityEntry> VlessReality;
  std::optional<TrojanEntry> Trojan;

  bool operator==(const ServerEntry&) const = default;
};

/// The `dns` section.
struct DNSConfig {
  StringList Servers;
  StringList FallbackServers;
  std::string Strategy;

  bool operator==(const DNSConfig&) const = default;
};

/// The whole file.
struct Config {
  std::string SocketPath;
  std::string LogLevel;
  std::string DefaultProtocol;
  DNSConfig DNS;
  bool KillSwitch = false;
  bool AutoConnect = false;
  int64_t MTU = 0;
  StringList SplitTunnelApps;
  std::optional<std::vector<ServerEntry>> Servers;
  std::string SingBoxBinary;
  std::string ConfigDir;
  /// Members of this group may call the service besides root (`rpc_allowed_group`).
  std::string RpcAllowedGroup;
  /// The address the sing-box roads ask through the tunnel to see that it
  /// carries traffic (`tunnel_check_url`); empty turns the check off.
  std::string TunnelCheckURL;

  bool operator==(const Config&) const = default;
};

/// The built-in configuration.
Config Default();

/// Reads the file at `path` and decodes it over `Default()`. Unknown keys are
/// ignored; a read failure, a file that is not the administrator's or that
/// others may write (or in a folder others may change), malformed YAML, a value of the wrong type, a key
/// given twice in one mapping or a document that is not a mapping fails the
/// whole load.
platform::Result<Config> Load(const std::string& path);

/// Writes `config` as YAML to `path` (owner-only, it may hold keys and
/// passwords), creating its folder with parents (0755).
platform::Status Save(const Config& config, const std::string& path);

/// `korvald` under the ProgramData folder, or the relative `korvald` when
/// ProgramData is unset or empty.
std::string defaultConfigDir();

/// The configuration as a JSON object keyed by member names, for the start-up
/// log: unset lists and absent entries are null, and the secret members of
/// the server entries are masked when not empty.
nlohmann::ordered_json EffectiveJson(const Config& config);

/// The text that stands in for a secret in `EffectiveJson`.
inline constexpr const char* kSecretMask = "********";

}  // namespace korvald::config
