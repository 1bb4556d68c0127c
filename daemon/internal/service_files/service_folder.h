#pragma once
// The service's own folder: where it keeps its configuration, logs, backup
// and the files it hands to the engines. Only the administrator may write
// there, so nothing another account placed is read, run or trusted.
#include <optional>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace korvald::service_files {

/// %ProgramData%\korvald, or "" when ProgramData is not set.
std::string Preferred();

/// `korvald` in the service account's temporary folder: the folder used
/// when the preferred one is missing, cannot be made, or is refused.
std::string Fallback();

/// The folder, resolved: the preferred one when it is (or can be made) the
/// administrator's alone, else the fallback made so (see
/// platform::trust::private_folder). The error names the fallback's fault
/// when neither can be had.
platform::Result<std::string> Path();

/// `name` inside Path().
platform::Result<std::string> File(const std::string& name);

/// A folder of another account's that was found in the place of the
/// service's and renamed out of its way, unopened.
struct MovedAside {
  std::string from;
  std::string to;
};

/// What start-up made of the folder.
struct Prepared {
  /// The folder in use.
  std::string path;
  /// Why the preferred folder was not used, when it was not.
  std::optional<platform::Error> refused;
  /// Folders moved aside on the way.
  std::vector<MovedAside> moved;
};

/// Start-up: the preferred folder, else the fallback, made owner-only
/// (0700); from then on it is Path(), and the working folder of the
/// process. A folder in either place that is not the administrator's (or
/// is not a folder) is renamed aside under a unique name when the folder
/// above it is the administrator's, and made anew; one that cannot be made
/// owner-only (a read-only file system, a refused change) is not used.
platform::Result<Prepared> Prepare();

/// Names the group whose members may read the log files besides the
/// administrator ("" for none): the folder becomes 0710 with that group
/// (members may reach files they know the name of, not list or write) and
/// the log files 0640 with it; without a group, 0700 and 0600. Existing log
/// files are repaired. An unknown group counts as none, with the error.
platform::Status SetLogReaders(const std::string& group);

/// Opens the log file `name` in Path() for appending with the modes above;
/// anything else in its place (a link, another account's file) is replaced.
platform::Result<platform::UniqueFd> OpenLog(const std::string& name);

/// The folders the service takes engines from: the one its own executable
/// is in and Path(), resolved.
std::vector<std::string> EngineFolders();

/// The resolved path of `path` when it lies inside one of EngineFolders()
/// and the administrator alone can change it and every folder above it.
/// The error says which rule it breaks.
platform::Result<std::string> AllowedEngine(const std::string& path);

/// The sing-box path to use for `path` chosen by `whom` ("configured",
/// "client-supplied"): its AllowedEngine form, or "" (the service's own
/// search) after the warning "refused WHOM sing-box path, using the
/// service's own search". "" stays "".
std::string VetEngine(const std::string& path, const std::string& whom, const logging::Logger& log);

}  // namespace korvald::service_files
