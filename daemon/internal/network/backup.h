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

/// What BackupNetworkConfig did, so that a connection that fails can undo
/// exactly that.
struct BackupTaken {
  /// A new backup was written.
  bool fresh = false;
  /// The record a kept backup held before its record was replaced.
  std::optional<ConnectionRecord> previous;
};

/// Before a connection changes anything: writes the active adapters'
/// settings, the user's proxy values and `connection` to the backup file
/// (mode 0600). A backup of the service's own that is already there (one
/// whose restore failed) is kept, as it holds the older settings; only its
/// connection record is replaced. A file that is not the administrator's,
/// or that others may write, is removed and a new backup taken; so is one
/// that was used already (see ReadBackup).
platform::Result<BackupTaken> BackupNetworkConfig(const logging::Logger& log, const ConnectionRecord& connection = {});

/// Replaces the connection record of the backup there is.
platform::Status RecordConnection(const ConnectionRecord& connection);

/// Undoes what BackupNetworkConfig did: a new backup goes (as by
/// RemoveBackup), a kept one gets its earlier record back.
void UndoBackup(const logging::Logger& log, const BackupTaken& taken);

/// The backup file's content; none when there is no file, or when the file
/// is one whose settings were put back already but that could not be
/// deleted: a used backup is never applied twice.
platform::Result<std::optional<NetworkBackup>> ReadBackup();

/// Names `adapter` as the tunnel adapter whose DNS servers the connection
/// changes, in the connection's record, before they change: every clean-up,
/// the next start's after a kill included, puts it back. False when no
/// connection record can be read (nothing is written); an error when it
/// cannot be written.
platform::Result<bool> RecordDnsAdapter(const std::string& adapter);

/// Whether the backup file is a connection's, one that holds its connection
/// record: the connection had not ended cleanly when it was last written.
bool ConnectionInProgress();

/// Restores the adapters and the proxy values from the backup file, when
/// there is one; the file stays until RemoveBackup, as its record names
/// what the connection added. A backup of the older form, without proxy
/// values, switches the proxy off. A file that is not ours or fails to
/// decode or validate is left in place and nothing runs; a restore with
/// errors is reported so the file stays for the next clean-up.
platform::Status RestoreNetworkConfig(const logging::Logger& log, const Sleeper& sleep = sleep_for);

/// Whether there is a backup file (of anyone's) at GetBackupFilePath(),
/// other than a used one.
bool BackupExists();

/// Deletes the backup file once nothing of its connection is left. A file
/// that cannot be deleted is remembered as used where that can be written
/// (the service's folder, else the fallback folder), and in this run.
void RemoveBackup(const logging::Logger& log);

/// Removes the backup file without restoring from it: nothing of a
/// connection's is left on the adapters.
void DiscardBackup(const logging::Logger& log);

/// Start-up with the preferred folder refused (read-only, for one): a
/// backup of the service's own there is copied into the folder in use,
/// where the clean-ups find it, and the original remembered as used. Used
/// backups that have gone are forgotten.
void TakeOverRefusedBackup(const logging::Logger& log);

}  // namespace korvald::network
