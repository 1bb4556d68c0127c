#pragma once
// The one-time backup of the adapter settings to network_backup.json, and
// the restore from it during every clean-up.
#include <string>

#include "logging/logger.h"
#include "network/adapters.h"
#include "platform/result.h"

namespace korvald::network {

/// network_backup.json in the service's folder (see folder::Path), or ""
/// when the service has no folder it may trust.
std::string GetBackupFilePath();

/// Writes the active adapters' settings to the backup file (mode 0600),
/// unless a backup file of the service's own is already there: an earlier
/// one is never replaced. A file that is not the administrator's, or that
/// others may write, is removed and a new backup taken.
platform::Status BackupNetworkConfig(const logging::Logger& log);

/// What a successful restore does with the backup file.
enum class AfterRestore {
  /// The settings are the user's again: the file goes.
  Remove,
  /// A connection is about to change the settings: the file stays until
  /// that connection ends cleanly, so a crash on the way never loses them.
  Keep,
};

/// Restores the adapters from the backup file, when there is one, and then
/// deletes it unless told to keep it. A file that is not ours or fails to
/// decode or validate is left in place and nothing runs; a restore with
/// errors keeps the file so the next clean-up tries again.
platform::Status RestoreNetworkConfig(const logging::Logger& log, const Sleeper& sleep = sleep_for,
                                      AfterRestore after = AfterRestore::Remove);

/// Whether there is a backup file (of anyone's) at GetBackupFilePath().
bool BackupExists();

/// Removes the backup file without restoring from it: nothing of a
/// connection's is left on the adapters.
void DiscardBackup();

}  // namespace korvald::network
