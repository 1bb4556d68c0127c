/*
 * Keeps one backup file of the adapter and proxy settings, plus a connection record, written
 * before a connection changes anything and read back during clean-ups. BackupNetworkConfig queries
 * adapters and proxy side by side and writes the file through write_backup. RecordConnection,
 * RecordDnsAdapter and UndoBackup rewrite only the record, reading the file through ReadBackup
 * first. RestoreNetworkConfig applies the file and leaves it; RemoveBackup deletes it later. A
 * backup whose settings were put back but whose file could not be deleted is marked used: its
 * digest goes into a set shared under usedMu and into a marker file in a service folder, and a
 * used text then reads as no backup.
 */
#include "network/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "service_files/service_folder.h"
#include "network/proxy.h"
#include "network/side_by_side.h"
#include "platform/known_folders.h"
#include "platform/safe_file.h"
#include "platform/trusted_path.h"

namespace korvald::network {

namespace {

constexpr const char* kFileName = "network_backup.json";
// Digests of backups whose settings were put back but that could not be
// deleted, one per line.
constexpr const char* kUsedFileName = "network_backup.used";

// lstat does not follow links, so a symbolic link, even a dangling one, counts as an entry here.
bool entry_exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// FNV-1a: the same text gives the same digest in every run.
std::string digest(const std::string& text) {
  // 64-bit FNV-1a: each byte is XORed into the hash, then the hash is multiplied by the FNV prime.
  // An empty text keeps the starting value.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Zero-padded to 16 hex digits, so every digest has the same width as a marker line.
  return fmt::format("{:016x}", h);
}

// Guards usedThisRun only; the marker files are read and written without this lock.
std::mutex usedMu;
// Digests marked used in this process. This lets a used backup stay skipped even when no marker
// file could be written.
std::set<std::string> usedThisRun;

// The two places the service's folder can be: a backup may lie in either,
// and a used one is remembered in whichever could be written.
std::vector<std::string> serviceFolders() {
  std::vector<std::string> out;
  // Preferred comes first; empty names and a second copy of the same folder are dropped, so one
  // folder is never searched twice.
  for (std::string folder : {service_files::Preferred(), service_files::Fallback()}) {
    if (!folder.empty() && std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
  }
  return out;
}

std::set<std::string> markerDigests(const std::string& folder) {
  std::set<std::string> out;
  // A missing marker file, or one read_trusted_file refuses, gives an empty set, as if nothing
  // were marked.
  auto text = platform::trust::read_trusted_file(platform::folders::join(folder, kUsedFileName));
  if (!text.ok()) return out;
  std::istringstream lines(text.value());
  // One digest per line; blank lines, such as one after the final newline, are skipped.
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

// The in-memory set is checked first; only on a miss are the marker files of both folders read.
bool used(const std::string& text) {
  const std::string d = digest(text);
  {
    std::lock_guard lock(usedMu);
    if (usedThisRun.count(d)) return true;
  }
  for (const std::string& folder : serviceFolders()) {
    if (markerDigests(folder).count(d)) return true;
  }
  return false;
}

platform::Status writeMarkers(const std::string& folder, const std::set<std::string>& digests) {
  const std::string path = platform::folders::join(folder, kUsedFileName);
  // An empty set removes the marker file instead of writing an empty one. A file that is already
  // gone (ENOENT) counts as success.
  if (digests.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return platform::Error(std::strerror(errno));
    return {};
  }
  std::string text;
  for (const std::string& d : digests) text += d + "\n";
  // The whole set is rewritten each time, replaced atomically, with mode 0600.
  return platform::write_file_safely(path, text, {.mode = 0600, .atomic_replace = true});
}

// The digest goes into memory before any file, so this run skips the backup whatever the folders
// allow. Folders are tried in order, and writing stops at the first success, so the digest lands
// in at most one marker file.
void rememberUsed(const logging::Logger& log, const std::string& text) {
  const std::string d = digest(text);
  {
    std::lock_guard lock(usedMu);
    usedThisRun.insert(d);
  }
  for (const std::string& place : serviceFolders()) {
    auto folder = platform::trust::private_folder(place);
    if (!folder.ok()) continue;
    std::set<std::string> digests = markerDigests(*folder);
    digests.insert(d);
    if (writeMarkers(*folder, digests).ok()) {
      log.info("network backup remembered as used", {{"path", platform::folders::join(*folder, kUsedFileName)}});
      return;
    }
  }
  // Reached only when no folder passed private_folder or took the write.
  log.warn("a used network backup can be remembered only until the service ends");
}

// The text of the backup file at `path` when it is one of the service's own.
std::optional<std::string> ownBackupText(const std::string& path) {
  // nullopt for a missing file or one read_trusted_file refuses. Callers use this to tell a file
  // of the service's own from any other.
  if (path.empty() || !entry_exists(path)) return std::nullopt;
  auto text = platform::trust::read_trusted_file(path);
  if (!text.ok()) return std::nullopt;
  return text.value();
}

// Forgets the used backups that have gone from both folders.
void forgetGoneBackups() {
  // present gathers the backups from both folders, so a marker in either folder is kept while its
  // backup lies in the other. A marker file is rewritten only when something was dropped, and a
  // failed write is ignored.
  std::set<std::string> present;
  for (const std::string& folder : serviceFolders()) {
    if (auto text = ownBackupText(platform::folders::join(folder, kFileName))) present.insert(digest(*text));
  }
  for (const std::string& folder : serviceFolders()) {
    std::set<std::string> digests = markerDigests(folder);
    std::set<std::string> kept;
    for (const std::string& d : digests) {
      if (present.count(d)) kept.insert(d);
    }
    if (kept != digests) (void)writeMarkers(folder, kept);
  }
}

// Declared here because the definition comes later, after the public functions that call it.
platform::Status write_backup(const std::string& path, const NetworkBackup& backup);

// Two draws of random_device, each as at least 8 hex digits; with a 32-bit unsigned int that is 16
// lowercase hex digits.
std::string newRecordId() {
  std::random_device random;
  return fmt::format("{:08x}{:08x}", random(), random());
}

}  // namespace

// "" when service_files::File reports an error; every caller checks for the empty path first.
std::string GetBackupFilePath() {
  auto path = service_files::File(kFileName);
  return path ? *path : "";
}

// A file that ownBackupText rejects yields nullopt and so counts as existing. Only a missing file
// or a used one gives false.
bool BackupExists() {
  std::string path = GetBackupFilePath();
  if (path.empty() || !entry_exists(path)) return false;
  auto text = ownBackupText(path);
  return !text || !used(*text);
}

// The text is read before the unlink so that, if the delete fails, that same text can be marked
// used. A file that is not the service's own gives no text and is not marked.
void RemoveBackup(const logging::Logger& log) {
  std::string path = GetBackupFilePath();
  if (path.empty() || !entry_exists(path)) return;
  std::optional<std::string> text = ownBackupText(path);
  if (::unlink(path.c_str()) != 0) {
    const int e = errno;
    log.warn("Failed to delete network backup file after restore",
             {logging::err("remove " + path + ": " + std::strerror(e))});
    if (text) rememberUsed(log, *text);
    return;
  }
  log.info("network backup file removed");
  // Runs only after a successful delete: the marker for this backup can now be dropped, unless the
  // other folder still holds the same text.
  forgetGoneBackups();
}

void DiscardBackup(const logging::Logger& log) { RemoveBackup(log); }

// Runs only when the folder in use differs from the preferred one. Only an unused backup of the
// service's own that carries a connection record is copied, and never over a file already at the
// target. forgetGoneBackups runs in every case.
void TakeOverRefusedBackup(const logging::Logger& log) {
  const std::string preferred = service_files::Preferred();
  auto inUse = service_files::Path();
  if (!preferred.empty() && inUse.ok() && *inUse != preferred) {
    const std::string from = platform::folders::join(preferred, kFileName);
    auto text = ownBackupText(from);
    // The error makes backup.ok() false for a missing or used text, so the single check below also
    // covers decode failures.
    auto backup = text && !used(*text) ? decode_backup(*text) : platform::Error("none");
    if (backup.ok() && backup->connection) {
      // The copy is a backup of its own, with a text of its own: the
      // original is remembered as used, the copy is not.
      backup->connection->id = newRecordId();
      const std::string to = platform::folders::join(*inUse, kFileName);
      if (!entry_exists(to) && write_backup(to, *backup).ok()) {
        log.warn("network backup taken over from the refused service folder", {{"path", from}, {"moved_to", to}});
        rememberUsed(log, *text);
      }
    }
  }
  forgetGoneBackups();
}

platform::Result<std::optional<NetworkBackup>> ReadBackup() {
  std::string path = GetBackupFilePath();
  struct stat st{};
  // Only ENOENT counts as no backup. Any other lstat failure falls through to read_trusted_file,
  // which reports it.
  if (path.empty() || (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)) return std::optional<NetworkBackup>();
  auto text = platform::trust::read_trusted_file(path);
  if (!text.ok()) return platform::Error::wrap("failed to read network backup file", text.error());
  // A used text is read as no backup, so its settings are never applied a second time.
  if (used(text.value())) return std::optional<NetworkBackup>();
  auto backup = decode_backup(text.value());
  if (!backup.ok()) return platform::Error::wrap("failed to parse network backup file", backup.error());
  return std::optional<NetworkBackup>(std::move(backup.value()));
}

// A read error, no backup, or a backup without a record all give false with nothing written.
// RecordConnection then reads the file again and rewrites it with the changed record.
platform::Result<bool> RecordDnsAdapter(const std::string& adapter) {
  auto kept = ReadBackup();
  if (!kept.ok() || !kept.value() || !kept.value()->connection) return false;
  ConnectionRecord record = *kept.value()->connection;
  record.dns_adapter = adapter;
  if (auto recorded = RecordConnection(record); !recorded.ok()) {
    return platform::Error::wrap("failed to record the tunnel adapter", recorded.error());
  }
  return true;
}

bool ConnectionInProgress() {
  auto backup = ReadBackup();
  // An older-form file has no connection record and so reports false.
  return backup.ok() && backup.value() && backup.value()->connection;
}

namespace {

platform::Status write_backup(const std::string& path, const NetworkBackup& backup) {
  auto text = encode_backup(backup);
  if (!text.ok()) return platform::Error::wrap("failed to marshal network backup", text.error());
  if (auto ok = platform::write_file_safely(path, text.value(), {.mode = 0600, .atomic_replace = true}); !ok) {
    return platform::Error::wrap("failed to write network backup file", ok.error());
  }
  return {};
}

}  // namespace

// The id is fixed before anything else, so a kept backup and a new one both get it. An existing
// file takes one of three paths. One read_trusted_file refuses is deleted, and a new backup
// follows. A used one is overwritten by a new backup. An unused one of the service's own keeps its
// settings; only its record changes.
platform::Result<BackupTaken> BackupNetworkConfig(const logging::Logger& log, const ConnectionRecord& given) {
  auto where = service_files::File(kFileName);
  if (!where) return platform::Error::wrap("failed to create backup directory", where.error());
  const std::string path = *where;
  ConnectionRecord connection = given;
  if (connection.id.empty()) connection.id = newRecordId();
  if (entry_exists(path)) {
    // Someone else's file (left in a folder others could once write to) is
    // no backup of the service's and must not block a real one.
    if (auto own = platform::trust::read_trusted_file(path); !own.ok()) {
      log.warn("removing a network backup file that is not the service's own", {logging::err(own.error())});
      ::unlink(path.c_str());
    } else if (used(own.value())) {
      log.info("replacing a network backup that was put back already", {{"path", path}});
    } else {
      log.info("Network backup file already exists, skipping backup to prevent overwriting original state",
               {{"path", path}});
      // One that cannot be read is kept as it is: only its record would change.
      auto kept = ReadBackup();
      // An own file that fails to decode ends here: success with fresh false, nothing queried and
      // nothing written.
      if (!kept.ok() || !kept.value()) return BackupTaken{false, std::nullopt};
      // The earlier record is saved before being replaced, so UndoBackup can put it back.
      BackupTaken taken{false, kept.value()->connection};
      kept.value()->connection = connection;
      if (auto ok = write_backup(path, *kept.value()); !ok) return ok.error();
      return taken;
    }
  }
  log.info("backing up client network configurations");
  // The reads change nothing and need nothing of each other; the adapters'
  // error, when both fail, is the one reported.
  auto [adapters, proxy] = side_by_side([&] { return queryWindowsAdapters(log); }, [] { return queryProxySettings(); });
  if (!adapters.ok()) return platform::Error::wrap("failed to query Windows network adapters", adapters.error());
  // A backup that could never be restored is not worth writing.
  if (auto ok = validate_adapters(adapters.value()); !ok) {
    return platform::Error::wrap("failed to query Windows network adapters", ok.error());
  }
  if (!proxy.ok()) return platform::Error::wrap("failed to query proxy settings", proxy.error());
  NetworkBackup backup;
  backup.windows_adapters = std::move(adapters.value());
  backup.proxy = std::move(proxy.value());
  backup.connection = connection;
  if (auto ok = write_backup(path, backup); !ok) return ok.error();
  log.info("Network configurations backed up successfully", {{"path", path}});
  // fresh with no previous record: UndoBackup will delete this file.
  return BackupTaken{true, std::nullopt};
}

platform::Status RecordConnection(const ConnectionRecord& given) {
  auto kept = ReadBackup();
  if (!kept.ok()) return kept.error();
  if (!kept.value()) return platform::Error("no network backup to record the connection in");
  ConnectionRecord connection = given;
  // A record given without an id keeps the stored one, so the id stays fixed across rewrites.
  if (connection.id.empty() && kept.value()->connection) connection.id = kept.value()->connection->id;
  kept.value()->connection = connection;
  // The path is looked up again rather than taken from the read, so the write goes where
  // GetBackupFilePath now points.
  return write_backup(GetBackupFilePath(), *kept.value());
}

void UndoBackup(const logging::Logger& log, const BackupTaken& taken) {
  // A new backup is deleted as a whole. If the delete fails, RemoveBackup marks it used.
  if (taken.fresh) {
    RemoveBackup(log);
    return;
  }
  auto kept = ReadBackup();
  if (!kept.ok() || !kept.value()) return;
  // previous may be empty, which drops the record; ConnectionInProgress then reports false.
  kept.value()->connection = taken.previous;
  if (auto ok = write_backup(GetBackupFilePath(), *kept.value()); !ok) {
    log.error("failed to put back the record of the kept network backup", {logging::err(ok.error())});
  }
}

platform::Status RestoreNetworkConfig(const logging::Logger& log, const Sleeper& sleep) {
  std::string path = GetBackupFilePath();
  struct stat st{};
  // This check exists only to log the no-file case at debug level. A used file still reaches
  // ReadBackup and returns success there, without running anything.
  if (path.empty() || (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)) {
    log.debug("No network backup file found, nothing to restore");
    return {};
  }
  log.info("restoring client network configurations from backup");
  auto backup = ReadBackup();
  if (!backup.ok()) return backup.error();
  if (!backup.value()) return {};

  // Adapters go first. The proxy is still put back when they fail, and both error texts are joined
  // with "; ".
  platform::Status restored = restoreWindowsAdapters(backup.value()->windows_adapters, log, sleep);
  if (backup.value()->proxy) {
    platform::Status proxy = restoreProxySettings(*backup.value()->proxy, log);
    if (!proxy.ok()) {
      restored = restored.ok() ? proxy : platform::Error(restored.error().message() + "; " + proxy.error().message());
    }
  } else {
    // Older-form backups carry no proxy values, so the proxy is switched off instead.
    switchProxyOff();
  }
  if (!restored.ok()) {
    log.error("Failed to restore some network configurations", {logging::err(restored.error())});
    // The file is never deleted here, whether the restore succeeded or failed; only RemoveBackup
    // deletes it.
    return restored.error();
  }
  log.info("Network configurations restored successfully");
  return {};
}

}  // namespace korvald::network
