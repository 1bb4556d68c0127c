/*
 * Turns OpenVPN actions into commands that return results. Connecting resolves the profile's path
 * through the manager, reads the file and requires valid UTF-8. It then sends a connect request
 * and answers with a status fetched afresh. Disconnecting sends its request and likewise ends with
 * a fresh status. The profile-store commands copy the manager and their arguments into a job on
 * the runtime's blocking pool and wait for its result.
 */
#include "ovpn_commands.h"

#include "daemon/proto/daemon.pb.h"
#include "status_mappers.h"
#include "text.h"

namespace quillon::commands {

platform::Result<OvpnStatus> ovpn_connect(const std::string& profile_name, const std::optional<std::string>& username,
                                          const std::optional<std::string>& password, const OvpnManager& manager) {
  auto path = manager.profile_path(profile_name);
  // A missing or unknown profile ends here with the manager's own error, before any file is read.
  if (!path) return path.error();
  auto content = read_profile_file(*path);
  if (!content) return platform::Error("Failed to read profile file: " + content.error().message());
  // Content that is not UTF-8 is refused before anything reaches the service, so no request is
  // ever sent with it.
  if (!is_valid_utf8(*content)) {
    return platform::Error("Failed to read profile file: stream did not contain valid UTF-8");
  }
  // The request is built inside the callback handed to send_connect. Absent credentials go out as
  // empty strings, never as missing fields.
  auto sent = send_connect([&] {
    korvald::ConnectRequest request;
    request.set_server_id(profile_name);
    request.set_protocol(korvald::PROTOCOL_OPENVPN);
    request.set_raw_config(*content);
    request.set_username(username.value_or(""));
    request.set_password(password.value_or(""));
    return request;
  });
  if (!sent) return sent.error();
  // The answer is a separate status read, not the connect reply, so it shows the state right after
  // the request.
  return fetch_ovpn_status();
}

platform::Result<OvpnStatus> ovpn_status() { return fetch_ovpn_status(); }

platform::Result<OvpnStatus> ovpn_disconnect() {
  // The text is the prefix send_disconnect uses for its failure message. Any failure returns
  // before the status is read.
  if (auto sent = send_disconnect("gRPC Disconnect failed: "); !sent) return sent.error();
  return fetch_ovpn_status();
}

// The store's file work runs on the blocking threads; each job owns its
// copies of the arguments and of the manager handle.
platform::Result<OvpnStoredProfile> ovpn_save_profile(const std::string& filename, const std::string& content,
                                                      const OvpnManager& manager, Runtime& runtime) {
  return join_blocking(runtime.spawn_blocking(
      [manager, filename, content] { return manager.save_profile(filename, content); }));
}

platform::Result<OvpnStoredProfile> ovpn_import_profile(const std::string& source_path, const OvpnManager& manager,
                                                        Runtime& runtime) {
  return join_blocking(
      runtime.spawn_blocking([manager, source_path] { return manager.import_profile(source_path); }));
}

platform::Result<std::vector<OvpnStoredProfile>> ovpn_list_profiles(const OvpnManager& manager, Runtime& runtime) {
  return join_blocking(runtime.spawn_blocking([manager] { return manager.list_profiles(); }));
}

}  // namespace quillon::commands
