#include "tunnel/openvpn_files.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "folder/service_folder.h"
#include "platform/known_folders.h"
#include "platform/safe_file.h"

namespace korvald::tunnel {
namespace {

constexpr const char* kProfile = "openvpn.ovpn";
constexpr const char* kCredentials = "vpn-auth.tmp";
constexpr const char* kManagementPassword = "openvpn-management.tmp";

}  // namespace

std::string openvpnWorkingFolder() {
  auto folder = folder::Path();
  return folder ? *folder : "";
}

OpenVPNFiles openvpnFiles(const std::string& folder) {
  return {platform::folders::join(folder, kProfile), platform::folders::join(folder, kCredentials),
          platform::folders::join(folder, kManagementPassword)};
}

platform::Status writeWorkingFile(const std::string& path, const std::string& text) {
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
    ::unlink(files.profile.c_str());
    ::unlink(files.credentials.c_str());
    ::unlink(files.managementPassword.c_str());
  }
}

platform::Result<std::string> randomManagementPassword() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return platform::Error(std::string("getrandom: ") + std::strerror(errno));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace korvald::tunnel
