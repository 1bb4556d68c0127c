#pragma once
// The one-time backup of the adapter settings to network_backup.json, and
// the restore from it during every clean-up.
#include <string>

#include "logging/logger.h"
#include "network/adapters.h"
#include "network/network_backup.h"
#include "platform/result.h"

namespace korvald::network {

/// network_backup.json in the service's folder (see service_files::Path), or ""
/// when the service has no folder it may trust.
std::string GetBackupFilePath();

/// Before a connection changes anything: writes the active adapters'
/// settings, the user's proxy values and `connection` to the backup file
/// (mode 0600). A backup of the service's own that is already there (one
/// whose restore failed) is kept, as it holds the older settings; only its
/// connection record is replaced. A file that is not the administrator's,
/// or that others may write, is removed and a new backup taken.
platform::Status BackupNetworkConfig(const logging::Logger& log, const ConnectionRecord& connection = {});

/// The backup file's content; none when there is no file.
platform::Result<std::optional<NetworkBackup>> ReadBackup();

/// Whether the backup file is a connection's, one that holds its connection
/// record: the connection had not ended cleanly when it was last written.
bool ConnectionInProgress();

/// Restores the adapters and the proxy values from the backup file, when
/// there is one, and then deletes it. A backup of the older form, without
/// proxy values, switches the proxy off. A file that is not ours or fails
/// to decode or validate is left in place and nothing runs; a restore with
/// errors keeps the file so the next clean-up tries again.
platform::Status RestoreNetworkConfig(const logging::Logger& log, const Sleeper& sleep = sleep_for);

/// Whether there is a backup file (of anyone's) at GetBackupFilePath().
bool BackupExists();

/// Removes the backup file without restoring from it: nothing of a
/// connection's is left on the adapters.
void DiscardBackup();

}  // namespace korvald::network
