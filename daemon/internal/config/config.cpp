/*
 * Builds the built-in configuration that Load decodes the file over, so every key the file leaves
 * out keeps the value set here.
 */
#include "config/config.h"

#include "platform/known_folders.h"

namespace korvald::config {

std::string defaultConfigDir() {
  std::string program_data = platform::folders::program_data();
  // An empty ProgramData gives the relative folder korvald, not a path under the root.
  if (program_data.empty()) return "korvald";
  return platform::folders::join(program_data, "korvald");
}

Config Default() {
  Config c;
  c.SocketPath = R"(\\.\pipe\korvald)";
  c.LogLevel = "info";
  c.DefaultProtocol = "wireguard";
  c.DNS.Servers = std::vector<std::string>{"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"};
  c.DNS.FallbackServers = std::vector<std::string>{"https://9.9.9.9/dns-query", "https://1.0.0.1/dns-query"};
  c.DNS.Strategy = "prefer_ipv4";
  c.KillSwitch = false;
  c.AutoConnect = false;
  c.MTU = 1420;
  c.ConfigDir = defaultConfigDir();
  c.RpcAllowedGroup = "korvald";
  c.TunnelCheckURL = "https://www.gstatic.com/generate_204";
  return c;
}

}  // namespace korvald::config
