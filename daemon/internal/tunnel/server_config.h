#pragma once
// The parameters of one connection, carried by value through the service.
#include <cstdint>
#include <string>
#include <vector>

namespace korvald::tunnel {

/// Parameters of one connection. Nothing is validated when it is filled: an
/// empty text, a zero number or an empty list reaches the step that reads it.
struct ServerConfig {
  /// "wireguard", "vless_reality", "trojan", "hysteria2" or "openvpn";
  /// exactly "openvpn" takes the OpenVPN road, anything else sing-box.
  std::string Protocol;
  /// The server's IPv4 address.
  std::string ServerAddress;
  int64_t ServerPort = 0;
  /// WireGuard peer key.
  std::string PublicKey;
  /// WireGuard private key; also the Trojan password.
  std::string PrivateKey;
  std::string PresharedKey;
  /// The tunnel interface's address, with or without a prefix length.
  std::string AssignedIP;
  /// DNS servers; the first feeds the generated configuration.
  std::vector<std::string> DNS;
  /// Tunnel MTU; 0 means the generator's default.
  int64_t MTU = 0;
  /// WireGuard keep-alive interval in seconds.
  int64_t Keepalive = 0;
  std::string UUID;
  std::string Flow;
  std::string RealityPublicKey;
  std::string ShortID;
  /// TLS server name (VLESS, Trojan, Hysteria2).
  std::string ServerName;
  /// Hysteria2 password; OpenVPN password.
  std::string Password;
  int64_t UpMbps = 0;
  int64_t DownMbps = 0;
  /// OpenVPN profile text.
  std::string ProfileContent;
  /// OpenVPN user name.
  std::string Username;
  /// A complete sing-box configuration from the caller; when not empty the
  /// generator is not used.
  std::string RawSingboxConfig;
  /// The caller's sing-box executable path (first choice of the search).
  std::string SingboxBinary;
  /// The account that asked for the connection; -1 when not known.
  int64_t CallerAccount = -1;

  bool operator==(const ServerConfig&) const = default;
};

}  // namespace korvald::tunnel
