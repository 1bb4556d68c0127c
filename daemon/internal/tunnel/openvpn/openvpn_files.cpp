/*
 * Names and writes the per-connection working files in the service's own folder, and removes any
 * that a crash left behind. Paths come from openvpnFiles applied to the folder
 * openvpnWorkingFolder returns; writeWorkingFile refuses any path that does not start with '/', so
 * the folder decides where secrets may land.
 */
#include "tunnel/openvpn/openvpn_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service_files/service_folder.h"
#include "platform/known_folders.h"
#include "platform/safe_file.h"
#include "tunnel/random_secret.h"

namespace korvald::tunnel::openvpn {
namespace {

constexpr const char* kProfile = "openvpn.ovpn";
constexpr const char* kCredentials = "vpn-auth.tmp";
constexpr const char* kManagementPassword = "openvpn-management.tmp";

}  // namespace

std::string openvpnWorkingFolder() {
  auto folder = service_files::Path();
  // A missing folder becomes "", which removeLeftoverOpenVPNSecrets takes as nothing to clean.
  return folder ? *folder : "";
}

OpenVPNFiles openvpnFiles(const std::string& folder) {
  return {platform::folders::join(folder, kProfile), platform::folders::join(folder, kCredentials),
          platform::folders::join(folder, kManagementPassword)};
}

platform::Status writeWorkingFile(const std::string& path, const std::string& text) {
  // An empty folder from openvpnWorkingFolder leaves the joined path relative, so it is refused
  // here.
  if (path.empty() || path.front() != '/') {
    return platform::Error("write " + path + ": the service has no folder of its own to write it in");
  }
  return platform::write_file_safely(path, text, {.mode = 0600, .atomic_replace = true});
}

void removeLeftoverOpenVPNSecrets() {
  // Only in the folder the service trusts: elsewhere a name may lead
  // through someone else's link.
  if (std::string folder = openvpnWorkingFolder(); !folder.empty()) {
    OpenVPNFiles files = openvpnFiles(folder);
    // The result of unlink is not checked: a file that was never written needs no removal.
    for (const std::string* file : {&files.profile, &files.credentials, &files.managementPassword}) {
      ::unlink(file->c_str());
      // A write killed half-way leaves its temporary copy beside the file.
      platform::remove_temporary_copies(*file);
    }
  }
}

platform::Result<std::string> randomManagementPassword() { return randomSecret(); }

}  // namespace korvald::tunnel::openvpn
