#pragma once
// The OpenVPN commands: connect with a stored profile, status, disconnect,
// and the profile store behind commands.
#include <optional>
#include <string>
#include <vector>

#include "openvpn.h"
#include "platform/result.h"
#include "records.h"
#include "runtime.h"

namespace quillon::commands {

/// Reads the profile PROFILE-NAME from the store and sends it with
/// ConnectTunnel (protocol openvpn, the credentials or empty texts); on
/// success the status read right after.
platform::Result<OvpnStatus> ovpn_connect(const std::string& profile_name, const std::optional<std::string>& username,
                                          const std::optional<std::string>& password, const OvpnManager& manager);
/// The service's status as OvpnStatus.
platform::Result<OvpnStatus> ovpn_status();
/// DisconnectTunnel (force false), reply unread, then the status.
platform::Result<OvpnStatus> ovpn_disconnect();

/// save_profile on a blocking-work thread.
platform::Result<OvpnStoredProfile> ovpn_save_profile(const std::string& filename, const std::string& content,
                                                      const OvpnManager& manager, Runtime& runtime);
/// import_profile on a blocking-work thread.
platform::Result<OvpnStoredProfile> ovpn_import_profile(const std::string& source_path, const OvpnManager& manager,
                                                        Runtime& runtime);
/// list_profiles on a blocking-work thread.
platform::Result<std::vector<OvpnStoredProfile>> ovpn_list_profiles(const OvpnManager& manager, Runtime& runtime);

}  // namespace quillon::commands
