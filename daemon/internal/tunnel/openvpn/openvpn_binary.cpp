#include "tunnel/openvpn/openvpn_binary.h"

#include <sys/stat.h>

#include <vector>

#include "platform/known_folders.h"
#include "platform/windows_tools.h"
#include "tunnel/engine_start.h"

namespace korvald::tunnel::openvpn {
namespace {

constexpr const char* kTapScript =
    "Get-NetAdapter | Where-Object { $_.InterfaceDescription -like '*TAP*' -or $_.InterfaceDescription -like "
    "'*OpenVPN*' } | Select-Object -First 1 -ExpandProperty Name";

// Only absolute paths count: a relative one would name a file in whatever
// the working folder is, and what is found here runs with the service's
// rights. (The standard Windows locations are not absolute on this
// platform, so they are never taken here.)
bool existsAbsolute(const std::string& path) {
  struct stat st {};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : (slash == 0 ? "/" : path.substr(0, slash));
}

// The service's own folder and its "openvpn" subfolder, subfolder first;
// empty when the service cannot learn its own path.
std::vector<std::string> ownFolders() {
  std::string self = platform::folders::executable_path();
  if (self.empty()) return {};
  std::string own = folderOf(self);
  return {platform::folders::join(own, "openvpn"), own};
}

std::string trim(const std::string& s) {
  size_t start = s.find_first_not_of(" \t\r\n\v\f");
  if (start == std::string::npos) return "";
  return s.substr(start, s.find_last_not_of(" \t\r\n\v\f") - start + 1);
}

}  // namespace

std::string findOpenVPNBinary() {
  std::vector<std::string> candidates;
  for (const std::string& folder : ownFolders()) candidates.push_back(platform::folders::join(folder, "openvpn.exe"));
  candidates.insert(candidates.end(), {"C:\\Program Files\\OpenVPN\\bin\\openvpn.exe",
                                       "C:\\Program Files (x86)\\OpenVPN\\bin\\openvpn.exe",
                                       "C:\\Program Files\\OpenVPN Connect\\openvpn.exe"});
  for (const std::string& candidate : candidates) {
    if (existsAbsolute(candidate)) return candidate;
  }
  return "openvpn.exe";
}

void ensureTapDriverInstalled(const logging::Logger& log, const std::string& openvpnPath,
                              std::atomic<bool>& missingSaid) {
  auto netsh = platform::tools::run("netsh", {"interface", "show", "interface"});
  if (netsh.ok() && netsh->exit_code == 0) {
    const std::string output = netsh->out + netsh->err;
    if (output.find("TAP-Windows") != std::string::npos || output.find("OpenVPN") != std::string::npos) {
      log.info("TAP-Windows adapter found, skipping driver install");
      return;
    }
  }
  auto ps = platform::tools::run("powershell", {"-Command", kTapScript});
  if (ps.ok() && ps->exit_code == 0) {
    if (std::string adapter = trim(ps->out); !adapter.empty()) {
      log.info("TAP adapter found via PowerShell", {{"adapter", adapter}});
      return;
    }
  }
  log.warn("No TAP-Windows adapter found, attempting to install bundled driver");

  // A bare openvpn name would put the installer in the working folder, which
  // is never searched.
  std::vector<std::string> folders;
  if (std::string beside = folderOf(openvpnPath); !beside.empty()) folders.push_back(beside);
  for (const std::string& folder : ownFolders()) folders.push_back(folder);
  for (const std::string& folder : folders) {
    std::string installer = platform::folders::join(folder, "tap-windows.exe");
    if (!existsAbsolute(installer)) continue;
    log.info("Running tap-windows installer silently", {{"installer", installer}});
    platform::ProcessSpec spec;
    spec.program = installer;
    spec.args = {"/S"};
    spec.hide_window = true;
    auto run = platform::run_captured(spec);
    if (!run.ok()) {
      log.error("Failed to install tap-windows driver", {logging::err(run.error()), {"output", ""}});
    } else if (run->exit_code != 0) {
      log.error("Failed to install tap-windows driver",
                {logging::err(describeExit(run->exit_code)), {"output", run->out + run->err}});
    } else {
      log.info("tap-windows driver installed successfully");
    }
    return;
  }
  // Where the platform has no TAP driver at all this holds for every
  // connection: said once.
  if (!missingSaid.exchange(true)) log.warn("tap-windows.exe installer not found in any expected location");
}

}  // namespace korvald::tunnel::openvpn
