#pragma once
// Launch at log-on: the per-user Run value that starts the program when the
// user logs on, with its twin under Explorer's StartupApproved key, and the
// framework plugin "autostart" that sets it up and serves its operations
// (enable, disable, is_enabled) to the page.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/plugin.h"
#include "platform/result.h"

namespace quillon::commands::system {

/// HKCU\SOFTWARE\Microsoft\Windows\CurrentVersion\Run.
inline constexpr std::string_view kRunKey = "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
/// HKCU\SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run.
inline constexpr std::string_view kStartupApprovedKey =
    "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

/// Launch at log-on for one program. Registered as managed state by the
/// plugin; `set_auto_start` uses it.
class LaunchAtLogOn {
 public:
  /// `app_name` names both values; `program_path` is the program's full path.
  LaunchAtLogOn(std::string app_name, std::string program_path, std::vector<std::string> args);

  /// Writes the Run value (REG_SZ, command_line()) into the existing Run
  /// key, then, when the StartupApproved key exists, the REG_BINARY value
  /// 02 00 00 00 00 00 00 00 00 00 00 00 there. Errors are the system's
  /// texts, e.g. "The system cannot find the file specified. (os error 2)".
  platform::Status enable() const;
  /// Deletes the Run value; one that does not exist is an error. The
  /// StartupApproved value is left as it is.
  platform::Status disable() const;
  /// Whether the Run value exists and StartupApproved does not mark it off.
  platform::Result<bool> is_enabled() const;

  /// The Run value's data: the program path in double quotes, one blank,
  /// then the arguments separated by blanks. The quotes keep a path with
  /// blanks from being read as another program and its arguments.
  std::string command_line() const;
  const std::string& app_name() const { return app_name_; }

 private:
  std::string app_name_;
  std::string program_path_;
  std::vector<std::string> args_;
};

/// The plugin "autostart". When the application is built it registers a
/// LaunchAtLogOn named after the application's product name, for the
/// running program (platform::folders::executable_path()) with `args`.
std::unique_ptr<framework::Plugin> make_launch_at_logon_plugin(std::vector<std::string> args = {});

}  // namespace quillon::commands::system
