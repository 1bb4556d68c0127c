#pragma once
// The OpenVPN stand-in's reading of its command line and of the profile it
// names with --config: the options it acts on, the rest ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace stand_ins::engine::openvpn {

/// Splits a line into words the way OpenVPN reads its options and
/// management commands: blanks separate, double or single quotes group,
/// outside single quotes a backslash takes the next character literally, and
/// a word beginning with "#" or ";" starts a comment.
std::vector<std::string> split_words(std::string_view line);

struct Credentials {
  std::string username;
  std::string password;
};

struct OpenvpnOptions {
  std::string config_path;
  /// Management interface; port 0 when --management is not given.
  uint16_t management_port = 0;
  /// The password a management client must give ("ENTER PASSWORD:").
  std::optional<std::string> management_password;
  /// --management-client: connect out to the management address instead
  /// of listening on it.
  bool management_client = false;
  bool query_passwords = false;
  bool hold = false;
  /// From the --auth-user-pass file; none while they must be asked for.
  std::optional<Credentials> credentials;
  /// auth-user-pass without a file: the user name and password are asked for.
  bool needs_credentials = false;
  /// askpass without a file: the private key password is asked for.
  bool needs_key_password = false;
  std::string remote_host;
  std::string remote_port = "1194";
  /// The merged objects of the profile's "# stand-in: {...}" lines.
  nlohmann::json behaviour = nullptr;
};

/// Reads the command line (without the program name) and the profile.
/// Throws Fatal (status 1) as OpenVPN ends on an options error: no
/// --config, a profile or credentials file that cannot be read, a bad
/// management address; kBadSettingsStatus for a stand-in line that is not a
/// JSON object.
OpenvpnOptions read_options(const std::vector<std::string>& args);

}  // namespace stand_ins::engine::openvpn
