/*
 * Reads the active adapters' IPv4 settings with one PowerShell query and puts saved settings back
 * with a series of PowerShell cmdlets per adapter. queryWindowsAdapters runs kAdapterQueryScript,
 * treats empty or null output as no adapters, and hands the JSON to decode_adapter_listing.
 * restoreWindowsAdapters first validates every adapter, then follows either the DHCP path or the
 * static path for each one. Every value put into a script is a number or goes through
 * powershell_literal. Failed DHCP and DNS steps are collected into one error while the restore
 * goes on.
 */
#include "network/adapters.h"

#include <thread>

#include "network/powershell.h"

namespace korvald::network {

// One pipeline: every list member is forced into an array with @(), and the
// lists are built with -ExpandProperty so an adapter without a value gives
// [] rather than [null]. NameServer is the interface's own registry value:
// only DNS servers set by hand are in it, never those DHCP gave.
const char* const kAdapterQueryScript =
    "Get-NetAdapter | Where-Object { $_.Status -eq 'Up' -and $_.InterfaceDescription -notlike '*Virtual*' "
    "-and $_.InterfaceDescription -notlike '*Wintun*' -and $_.InterfaceDescription -notlike '*TAP*' } | "
    "ForEach-Object { $idx = $_.InterfaceIndex; $name = $_.Name; $guid = $_.InterfaceGuid; "
    "$ipif = Get-NetIPInterface -InterfaceIndex $idx -AddressFamily IPv4 -ErrorAction SilentlyContinue | "
    "Select-Object -First 1; "
    "if ($ipif) { [PSCustomObject]@{ InterfaceIndex = $idx; InterfaceAlias = $name; Dhcp = [string]$ipif.Dhcp; "
    "IPConfigs = @(Get-NetIPAddress -InterfaceIndex $idx -AddressFamily IPv4 -ErrorAction SilentlyContinue | "
    "Select-Object IPAddress, PrefixLength); "
    "Gateways = @(Get-NetRoute -InterfaceIndex $idx -DestinationPrefix '0.0.0.0/0' -AddressFamily IPv4 "
    "-ErrorAction SilentlyContinue | Select-Object -ExpandProperty NextHop); "
    "DNSServers = @(Get-DnsClientServerAddress -InterfaceIndex $idx -AddressFamily IPv4 "
    "-ErrorAction SilentlyContinue | Select-Object -ExpandProperty ServerAddresses); "
    "NameServer = [string](Get-ItemProperty -Path ('HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\"
    "Interfaces\\' + $guid) -Name NameServer -ErrorAction SilentlyContinue).NameServer } } } | "
    "ConvertTo-Json -Depth 4";

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

platform::Result<std::vector<AdapterConfig>> queryWindowsAdapters(const logging::Logger& log) {
  ToolOutcome run = run_powershell(kAdapterQueryScript);
  if (!run.status.ok()) {
    // The output stays untrimmed here, so the tool's own message reaches the caller.
    return platform::Error("powershell execution failed: " + run.status.error().message() + ", output: " + run.output);
  }
  std::string text = trim(run.output);
  // Empty output and the JSON literal null both mean no adapters, which gives a warning and an
  // empty list rather than an error.
  if (text.empty() || text == "null") {
    log.warn("No active Windows network adapters found for backup");
    return std::vector<AdapterConfig>{};
  }
  auto adapters = decode_adapter_listing(text);
  if (!adapters.ok()) {
    // The message carries the trimmed text as the raw output.
    return platform::Error("failed to parse powershell json output: " + adapters.error().message() +
                           ", raw output: " + text);
  }
  return adapters;
}

namespace {

// Commands name the adapter only by its numeric index, so the alias never enters a script; it
// shows up only in messages and logs.
std::string index_part(const AdapterConfig& a) { return " -InterfaceIndex " + std::to_string(a.InterfaceIndex); }

std::string failure(const std::string& what, const AdapterConfig& a, const ToolOutcome& run) {
  // Gives one collected error, for example "failed to reset DNS on Ethernet: exit status 1 (Not
  // found.)".
  return what + " on " + a.InterfaceAlias + ": " + run.status.error().message() + " (" + run.output + ")";
}

// Each server becomes a PowerShell literal and the literals are joined by commas, which
// -ServerAddresses reads as an array. Both callers pass only non-empty lists.
std::string server_list(const std::vector<std::string>& servers) {
  std::string out;
  for (const std::string& server : servers) {
    if (!out.empty()) out += ",";
    out += powershell_literal(server);
  }
  return out;
}

// DHCP path: DHCP is turned on, then DNS is either set to the adapter's own hand-set servers or
// reset.
void restore_dhcp(const AdapterConfig& a, std::vector<std::string>& errors) {
  ToolOutcome run = run_powershell("Set-NetIPInterface" + index_part(a) + " -Dhcp Enabled -ErrorAction SilentlyContinue");
  if (!run.status.ok()) errors.push_back(failure("failed to enable DHCP", a, run));
  // DNS servers set by hand on a DHCP adapter stay the user's; only those
  // DHCP gave are left to DHCP.
  const std::vector<std::string> own = name_servers(a.NameServer.value_or(""));
  // A missing NameServer counts as empty text, and when it yields no servers the DNS is reset
  // below.
  if (!own.empty()) {
    run = run_powershell("Set-DnsClientServerAddress" + index_part(a) + " -ServerAddresses " + server_list(own) +
                         " -ErrorAction SilentlyContinue");
    if (!run.status.ok()) errors.push_back(failure("failed to set static DNS", a, run));
    // Returning here keeps the reset below from undoing the servers just set.
    return;
  }
  run = run_powershell("Set-DnsClientServerAddress" + index_part(a) + " -ResetServerAddresses -ErrorAction SilentlyContinue");
  if (!run.status.ok()) errors.push_back(failure("failed to reset DNS", a, run));
}

// Static path, in an order the steps need: DHCP off, old IPv4 addresses and default routes
// removed, saved addresses added, a one-second wait, gateways added, then DNS set or reset.
void restore_static(const AdapterConfig& a, const logging::Logger& log, const Sleeper& sleep,
                    std::vector<std::string>& errors) {
  ToolOutcome run =
      run_powershell("Set-NetIPInterface" + index_part(a) + " -Dhcp Disabled -ErrorAction SilentlyContinue");
  if (!run.status.ok()) errors.push_back(failure("failed to disable DHCP", a, run));

  // Only IPv4 addresses are taken back from the file, so only IPv4 ones are
  // removed; the adapter's IPv6 settings stay as they are.
  (void)run_powershell("Remove-NetIPAddress" + index_part(a) +
                       " -AddressFamily IPv4 -Confirm:$false -ErrorAction SilentlyContinue");
  (void)run_powershell("Remove-NetRoute" + index_part(a) +
                       " -DestinationPrefix 0.0.0.0/0 -Confirm:$false -ErrorAction SilentlyContinue");

  // A missing address list adds nothing, but the removals above have still run.
  if (a.IPConfigs) {
    for (const IPConfig& ip : *a.IPConfigs) {
      run = run_powershell("New-NetIPAddress" + index_part(a) + " -IPAddress " + powershell_literal(ip.IPAddress) +
                           " -PrefixLength " + std::to_string(ip.PrefixLength) + " -ErrorAction SilentlyContinue");
      // A failed add is only a warning and is not collected into the result.
      if (!run.status.ok()) {
        log.warn("Failed to add IP address (might already exist)",
                 {logging::err(run.status.error()), {"ip", ip.IPAddress}, {"output", run.output}});
      }
    }
  }

  // The new addresses need a moment before a route can use them.
  sleep(std::chrono::seconds(1));

  if (a.Gateways) {
    for (const std::string& gateway : *a.Gateways) {
      run = run_powershell("New-NetRoute" + index_part(a) + " -DestinationPrefix 0.0.0.0/0 -NextHop " +
                           powershell_literal(gateway) + " -ErrorAction SilentlyContinue");
      // A failed route add is logged at debug level only and is not collected.
      if (!run.status.ok()) {
        log.debug("New-NetRoute attempt completed",
                  {logging::err(run.status.error()), {"gateway", gateway}, {"output", run.output}});
      }
    }
  }

  // A missing or empty DNS list resets the servers instead, and that reset's outcome is not
  // checked.
  if (a.DNSServers && !a.DNSServers->empty()) {
    run = run_powershell("Set-DnsClientServerAddress" + index_part(a) + " -ServerAddresses " + server_list(*a.DNSServers) +
                         " -ErrorAction SilentlyContinue");
    if (!run.status.ok()) errors.push_back(failure("failed to set static DNS", a, run));
  } else {
    (void)run_powershell("Set-DnsClientServerAddress" + index_part(a) +
                         " -ResetServerAddresses -ErrorAction SilentlyContinue");
  }
}

}  // namespace

platform::Status restoreWindowsAdapters(const std::vector<AdapterConfig>& adapters, const logging::Logger& log,
                                        const Sleeper& sleep) {
  // Nothing runs unless every value of every adapter may go into a command.
  if (auto ok = validate_adapters(adapters); !ok) return ok.error();
  std::vector<std::string> errors;
  for (const AdapterConfig& a : adapters) {
    log.info("restoring adapter configuration", {{"adapter", a.InterfaceAlias}, {"dhcp", a.Dhcp}});
    // Only the exact text Enabled picks the DHCP path. enabled, Enabled with a trailing blank,
    // empty text or anything else is restored as static.
    if (a.Dhcp == "Enabled") {
      restore_dhcp(a, errors);
    } else {
      restore_static(a, log, sleep, errors);
    }
  }
  if (errors.empty()) return {};
  std::string joined;
  // The errors are joined by "; " in the order they happened.
  for (const std::string& e : errors) joined += (joined.empty() ? "" : "; ") + e;
  return platform::Error("restore errors: " + joined);
}

}  // namespace korvald::network
