#pragma once
// The OpenVPN working files: the profile, the credentials and the management
// interface's password, in the service's working folder.
#include <string>

#include "platform/result.h"

namespace korvald::tunnel::openvpn {

/// Paths of one connection's working files.
struct OpenVPNFiles {
  std::string profile;             // openvpn.ovpn
  std::string credentials;         // vpn-auth.tmp
  std::string managementPassword;  // openvpn-management.tmp
};

/// The service's folder (service_files::Path), where only the administrator may
/// write; "" when there is none it may trust, and then nothing is written.
std::string openvpnWorkingFolder();

/// The working files inside `folder`.
OpenVPNFiles openvpnFiles(const std::string& folder);

/// Writes `text` to `path` owner-only (0600), replacing an older file or link
/// without following it. A relative path (no trusted folder) is refused.
platform::Status writeWorkingFile(const std::string& path, const std::string& text);

/// Removes the profile, credentials and management password files left in
/// the working folder (a crash of the service leaves them).
void removeLeftoverOpenVPNSecrets();

/// A fresh random password for the management interface (32 hex digits).
platform::Result<std::string> randomManagementPassword();

}  // namespace korvald::tunnel::openvpn
