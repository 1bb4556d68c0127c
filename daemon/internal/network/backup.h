#pragma once
// The one-time backup of the adapter settings to network_backup.json, and
// the restore from it during every clean-up.
#include <string>

#include "logging/logger.h"
#include "network/adapters.h"
#include "platform/result.h"

namespace korvald::network {

/// network_backup.json in %ProgramData%\korvald when that folder can be
/// created and written (checked afresh with a probe file on every call),
/// else korvald-network_backup.json in the temporary folder.
std::string GetBackupFilePath();

/// Writes the active adapters' settings to the backup file (mode 0600),
/// unless a backup file is already there: an earlier one is never replaced.
platform::Status BackupNetworkConfig(const logging::Logger& log);

/// Restores the adapters from the backup file, when there is one, and then
/// deletes it. A file that is not ours or fails to decode or validate is left
/// in place and nothing runs; a restore with errors keeps the file so the
/// next clean-up tries again.
platform::Status RestoreNetworkConfig(const logging::Logger& log, const Sleeper& sleep = sleep_for);

}  // namespace korvald::network
