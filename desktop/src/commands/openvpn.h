#pragma once
// OvpnManager: the folder of stored OpenVPN profiles.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "records.h"

namespace quillon::commands {

/// Host and port of a profile's first "remote" directive.
struct RemotePair {
  std::string host;
  uint16_t port = 1194;
};

/// The remote pair of a profile text: the first trimmed line that begins
/// with "remote " gives the host (second token) and port (third token, a
/// decimal 0-65535, optional "+"; else 1194). No such line: "" and 1194.
RemotePair parse_remote_text(std::string_view text);
/// parse_remote_text of the profile file at `path` (read as
/// read_profile_file does, links refused); an unreadable, unsuitable or
/// non-UTF-8 file reads as empty.
RemotePair parse_remote(const std::string& path);

/// Refuses a name that is not a plain file name directly inside the
/// profiles folder: empty, ".", "..", holding "/", "\", ":", "..", a NUL or
/// control character, or a reserved device name (CON, PRN, AUX, NUL,
/// COM1-9, LPT1-9, with any extension, any letter case).
platform::Status check_plain_name(std::string_view name);

/// The largest profile file that is read.
inline constexpr size_t kMaxProfileBytes = 1024 * 1024;

/// Whether a link at the path is followed: never inside the profiles
/// folder, while a source the user picked for an import may be one.
enum class Links { refuse, follow };

/// The whole content of the regular file at `path`, opened without waiting
/// (a named pipe or device never blocks the caller) and at most
/// kMaxProfileBytes long. Failures: the system's description ("No such file
/// or directory (os error 2)", "Is a directory (os error 21)"), "it is a
/// link, which is not followed", "it is not a regular file", "it is larger
/// than 1048576 bytes".
platform::Result<std::string> read_profile_file(const std::string& path, Links links = Links::refuse);

/// The profiles folder the program uses: HOME/.quillon/profiles, or
/// TEMP/quillon/profiles when no home folder is known.
std::string default_profiles_dir();

/// A shared handle on one lock over the profiles folder.
class OvpnManager {
 public:
  /// Creates the folder and its parents; a failure is ignored.
  explicit OvpnManager(std::string profiles_dir);

  /// Writes `content` to FILENAME in the folder (atomically, owner-only).
  platform::Result<OvpnStoredProfile> save_profile(std::string_view filename, std::string_view content) const;
  /// The entries whose extension is exactly "ovpn", in directory order.
  platform::Result<std::vector<OvpnStoredProfile>> list_profiles() const;
  /// Copies the file at `source` into the folder under its own name.
  platform::Result<OvpnStoredProfile> import_profile(const std::string& source) const;
  /// The full path of the profile `name`; nothing on disk is looked at.
  platform::Result<std::string> profile_path(std::string_view name) const;

  /// The folder this manager keeps.
  const std::string& profiles_dir() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillon::commands
