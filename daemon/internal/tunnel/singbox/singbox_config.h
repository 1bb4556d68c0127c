#pragma once
// The sing-box configuration of a connection: generated from the structured
// parameters or patched from the caller's own, then given the service's
// local controller and written to the service's folder.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/logger.h"
#include "platform/result.h"
#include "tunnel/server_config.h"
#include "tunnel/singbox/singbox_controller.h"

namespace korvald::tunnel::singbox {

/// File name of the generated configuration in the service's folder.
inline constexpr const char* kSingboxConfigFileName = "korvald-singbox.json";

/// The system interface of the generated WireGuard endpoint.
inline constexpr const char* kWireguardInterfaceName = "vpn0";

/// The tunnel addresses of a WireGuard request: `AssignedIP`'s addresses,
/// separated by commas (blanks around them dropped).
struct WireguardAddresses {
  /// Each with its prefix, as the endpoint gets them: a host address gets
  /// /32 or /128; an entry that is no address literal stays as it is.
  std::vector<std::string> all;
  /// The first IPv4 address without its prefix; "" for none.
  std::string ipv4;
  /// The IPv6 addresses without their prefixes.
  std::vector<std::string> ipv6;
};
WireguardAddresses wireguardAddresses(const std::string& assigned);

/// A complete configuration for WireGuard, VLESS with Reality, Trojan or
/// Hysteria2, indented by two blanks with sorted member names. A proxy
/// protocol's tun gets the "mixed" stack when its IPv4 prefix holds the
/// next address as a host (a host address gets /30 where that holds it,
/// else /32; none at all 172.19.0.1/30), else "gvisor"; without an `MTU`
/// its tun device gets 9000. WireGuard is the endpoint alone on the system
/// interface kWireguardInterfaceName (no tun inbound: its routes and DNS
/// are the service's), MTU 1420 without an `MTU`, its peer allowing IPv6
/// only when an address is IPv6. The error "unsupported protocol: NAME"
/// for any other `Protocol` (letter case counts).
platform::Result<std::string> generateSingboxConfig(const ServerConfig& cfg);

/// Turns the caller's encrypted DNS servers ("https", "tls") into plain UDP
/// servers on port 53 and gives a DNS server without a "detour" one: "direct"
/// for a "local" server of the older form (or tagged "dns-local"), else the
/// tunnel's tag. Going direct instead: a server of the typed form "local",
/// and every server that resolves the outbounds' and endpoints' own server
/// names (named by route.default_domain_resolver, by an outbound's or
/// endpoint's "domain_resolver", or by a DNS rule with an "outbound"
/// condition or a domain of one of those servers): left without a detour in
/// the typed form, given the first direct outbound's tag in the older form
/// (where none means the default outbound).
/// Returns the input itself when nothing changed or it does not parse.
std::string patchDNSToUDP(const logging::Logger& log, const std::string& config);

/// The engine's cache file of `account` in the service folder, removed
/// first when it has grown past kMaxEngineCacheBytes; "" when either is not
/// known.
std::string engineCacheFile(const std::string& serviceFolder, int64_t account);

/// A cache file larger than this is started anew.
inline constexpr uintmax_t kMaxEngineCacheBytes = 16u * 1024 * 1024;

/// The tag DNS servers are sent through: the first tunnel endpoint's, else the
/// first proxy outbound's, else "vpn-out".
std::string findVPNOutboundTag(const nlohmann::json& config);

/// The configuration a connection hands to the engine, its controller port
/// and the controller's secret (never to be logged).
struct PreparedSingboxConfig {
  std::string bytes;
  int port = 0;
  std::string secret;
};

/// The configuration steps of a connect, in order: the caller's
/// configuration patched (or the generated one), a free loopback port for
/// the controller (kFallbackControllerPort when none is found), a fresh
/// controller secret, and the controller injection with its hardening, which
/// refuses the machine's current addresses as destinations. Errors: the
/// generator's, a caller's configuration that is not a readable JSON
/// object, or no secret or address list to be had.
platform::Result<PreparedSingboxConfig> prepareSingboxConfig(const logging::Logger& log, const ServerConfig& cfg,
                                                             const EnginePolicy& policy);

/// Full path of the generated configuration file in the service's folder,
/// where only the administrator may write (so the file the engine reads is
/// the one written); "" when the service has no folder it may trust.
std::string singboxConfigPath();

/// Writes the configuration to singboxConfigPath(): owner-only, replacing an
/// older file or link without following it. Returns the path.
platform::Result<std::string> writeSingboxConfig(const std::string& bytes);

}  // namespace korvald::tunnel::singbox
