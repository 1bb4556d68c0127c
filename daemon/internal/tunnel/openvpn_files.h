#pragma once
// The OpenVPN working files: the profile, the credentials and the management
// interface's password, in the service's working folder.
#include <string>

#include "platform/result.h"

namespace korvald::tunnel {

/// Paths of one connection's working files.
struct OpenVPNFiles {
  std::string profile;             // openvpn.ovpn
  std::string credentials;         // vpn-auth.tmp
  std::string managementPassword;  // openvpn-management.tmp
};

/// %ProgramData%\korvald, made (mode 0755) when missing; the temporary
/// folder when that cannot be made or ProgramData is not set.
std::string openvpnWorkingFolder();

/// The working files inside `folder`.
OpenVPNFiles openvpnFiles(const std::string& folder);

/// Writes `text` to `path` owner-only (0600), replacing an older file or link.
platform::Status writeWorkingFile(const std::string& path, const std::string& text);

/// Removes the credentials and management password files in both places the
/// working folder may be.
void removeLeftoverOpenVPNSecrets();

/// A fresh random password for the management interface (32 hex digits).
platform::Result<std::string> randomManagementPassword();

}  // namespace korvald::tunnel
