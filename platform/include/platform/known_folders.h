#pragma once
// Known folders of the machine and the user, and the platform's path joining.
#include <optional>
#include <string>

namespace platform::folders {

/// The value of the `ProgramData` environment variable ("" when unset).
std::string program_data();
/// The temporary folder (TMPDIR, TMP or TEMP, else /tmp).
std::string temp_dir();
/// The user's home folder (the known folder Profile), when one is known.
std::optional<std::string> home();
/// The user's local application data folder (LOCALAPPDATA, else
/// ~/.local/share), when one is known.
std::optional<std::string> local_app_data();
/// The running program's own executable path.
std::string executable_path();

namespace detail {
/// Set only by the test programs' hook (platform_test_hooks), which the
/// shipped programs do not link: an answer replaces executable_path()'s.
extern std::optional<std::string> (*executable_path_override)();
}  // namespace detail
/// Joins two path parts the way the platform does, with one separator
/// between them; a leading separator of `b` does not restart the path at the
/// root ("/a/" + "/b" is "/a/b").
std::string join(const std::string& a, const std::string& b);

}  // namespace platform::folders
