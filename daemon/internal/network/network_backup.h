#pragma once
// The adapter settings kept in network_backup.json, and their JSON form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace korvald::network {

/// One IPv4 address of an adapter.
struct IPConfig {
  std::string IPAddress;
  int64_t PrefixLength = 0;

  bool operator==(const IPConfig&) const = default;
};

/// The IPv4 settings of one network adapter. A list the query gave as null
/// is kept as none and written back as null.
struct AdapterConfig {
  /// The handle for every restore command.
  int64_t InterfaceIndex = 0;
  /// The adapter's name; only ever used in log entries and error texts.
  std::string InterfaceAlias;
  /// Exactly "Enabled" means DHCP; anything else means static settings.
  std::string Dhcp;
  std::optional<std::vector<IPConfig>> IPConfigs;
  /// Next hops of the adapter's IPv4 default routes.
  std::optional<std::vector<std::string>> Gateways;
  std::optional<std::vector<std::string>> DNSServers;
  /// The interface's own name-server value: the DNS servers set by hand
  /// ("a,b"), empty when they come from DHCP. None in backups of the older
  /// form, which did not record it.
  std::optional<std::string> NameServer;

  bool operator==(const AdapterConfig&) const = default;
};

/// Declared for the file format; never filled on this platform.
struct ServiceConfig {
  std::string ServiceName;
  std::string Mode;
  std::string IPAddress;
  std::string SubnetMask;
  std::string Router;
  std::optional<std::vector<std::string>> DNSServers;

  bool operator==(const ServiceConfig&) const = default;
};

/// The user's proxy values: the Internet Settings values of the service's
/// account (none where the value does not exist) and the WinHTTP proxy.
struct ProxySettings {
  std::optional<uint32_t> ProxyEnable;
  std::optional<std::string> ProxyServer;
  std::optional<std::string> ProxyOverride;
  /// "" for direct access.
  std::string WinHttpProxy;
  std::string WinHttpBypass;

  bool operator==(const ProxySettings&) const = default;
};

/// A half-default route (0.0.0.0 or 128.0.0.0, mask 128.0.0.0).
struct HalfRoute {
  std::string destination;
  std::string gateway;

  bool operator==(const HalfRoute&) const = default;
};

/// What a connection in progress added beside the settings in the backup,
/// so that a start after a crash can remove it, and only that.
struct ConnectionRecord {
  /// The server the host route leads to ("" for none).
  std::string server;
  /// The host route's gateway, once the route is about to be added; "" when
  /// the service added no host route (a failed add leaves it "").
  std::string gateway;
  /// The half-default routes that were on the machine before the
  /// connection: every other one is the tunnel's. None when they could not
  /// be listed, and then no half-default route counts as the tunnel's.
  std::optional<std::vector<HalfRoute>> routes_before;
  /// Makes every connection's backup text one of its own.
  std::string id;
  /// The adapter whose DNS servers the service set ("" for none), recorded
  /// before they are set: every clean-up puts it back to DHCP.
  std::string dns_adapter;

  bool operator==(const ConnectionRecord&) const = default;
};

/// The whole backup file.
struct NetworkBackup {
  std::vector<AdapterConfig> windows_adapters;
  std::vector<ServiceConfig> mac_services;
  /// None in backups of the older form.
  std::optional<ProxySettings> proxy;
  /// Present while a connection is in progress.
  std::optional<ConnectionRecord> connection;

  bool operator==(const NetworkBackup&) const = default;
};

/// The file's text: JSON indented by two blanks, empty lists left out.
platform::Result<std::string> encode_backup(const NetworkBackup& backup);

/// Reads and checks a whole backup file: any member of the wrong type, any
/// address that is not IPv4, any interface index outside 1..2^32-1 or prefix
/// length outside 0..32 fails the whole file.
platform::Result<NetworkBackup> decode_backup(std::string_view text);

/// Reads the adapter query's JSON: a list of adapters, or one adapter object
/// (what ConvertTo-Json prints for a single result). Not yet checked.
platform::Result<std::vector<AdapterConfig>> decode_adapter_listing(std::string_view text);

/// Checks that every value of `adapters` may go into a restore command.
platform::Status validate_adapters(const std::vector<AdapterConfig>& adapters);

/// The servers of a name-server value ("a,b" or "a b").
std::vector<std::string> name_servers(const std::string& value);

/// Checks that every proxy value may go back into a `reg` or `netsh` run:
/// printable ASCII without quotes, the WinHTTP values also without blanks.
platform::Status validate_proxy(const ProxySettings& proxy);

}  // namespace korvald::network
