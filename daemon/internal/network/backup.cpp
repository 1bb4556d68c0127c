#include "network/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service_files/service_folder.h"
#include "network/proxy.h"
#include "network/side_by_side.h"
#include "platform/safe_file.h"
#include "platform/trusted_path.h"

namespace korvald::network {

namespace {

constexpr const char* kFileName = "network_backup.json";

bool entry_exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string GetBackupFilePath() {
  auto path = service_files::File(kFileName);
  return path ? *path : "";
}

bool BackupExists() {
  std::string path = GetBackupFilePath();
  return !path.empty() && entry_exists(path);
}

void DiscardBackup() {
  if (std::string path = GetBackupFilePath(); !path.empty()) ::unlink(path.c_str());
}

platform::Result<std::optional<NetworkBackup>> ReadBackup() {
  std::string path = GetBackupFilePath();
  struct stat st{};
  if (path.empty() || (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)) return std::optional<NetworkBackup>();
  auto text = platform::trust::read_trusted_file(path);
  if (!text.ok()) return platform::Error::wrap("failed to read network backup file", text.error());
  auto backup = decode_backup(text.value());
  if (!backup.ok()) return platform::Error::wrap("failed to parse network backup file", backup.error());
  return std::optional<NetworkBackup>(std::move(backup.value()));
}

bool ConnectionInProgress() {
  auto backup = ReadBackup();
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

platform::Status BackupNetworkConfig(const logging::Logger& log, const ConnectionRecord& connection) {
  auto where = service_files::File(kFileName);
  if (!where) return platform::Error::wrap("failed to create backup directory", where.error());
  const std::string path = *where;
  if (entry_exists(path)) {
    // Someone else's file (left in a folder others could once write to) is
    // no backup of the service's and must not block a real one.
    if (auto own = platform::trust::read_trusted_file(path); !own.ok()) {
      log.warn("removing a network backup file that is not the service's own", {logging::err(own.error())});
      ::unlink(path.c_str());
    }
  }
  if (entry_exists(path)) {
    log.info("Network backup file already exists, skipping backup to prevent overwriting original state",
             {{"path", path}});
    if (auto kept = ReadBackup(); kept.ok() && kept.value() && kept.value()->connection != connection) {
      kept.value()->connection = connection;
      return write_backup(path, *kept.value());
    }
    return {};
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
  if (auto ok = write_backup(path, backup); !ok) return ok;
  log.info("Network configurations backed up successfully", {{"path", path}});
  return {};
}

platform::Status RestoreNetworkConfig(const logging::Logger& log, const Sleeper& sleep) {
  std::string path = GetBackupFilePath();
  struct stat st{};
  if (path.empty() || (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)) {
    log.debug("No network backup file found, nothing to restore");
    return {};
  }
  log.info("restoring client network configurations from backup");
  auto backup = ReadBackup();
  if (!backup.ok()) return backup.error();
  if (!backup.value()) return {};

  platform::Status restored = restoreWindowsAdapters(backup.value()->windows_adapters, log, sleep);
  if (backup.value()->proxy) {
    platform::Status proxy = restoreProxySettings(*backup.value()->proxy, log);
    if (!proxy.ok()) {
      restored = restored.ok() ? proxy : platform::Error(restored.error().message() + "; " + proxy.error().message());
    }
  } else {
    switchProxyOff();
  }
  if (!restored.ok()) {
    log.error("Failed to restore some network configurations", {logging::err(restored.error())});
    return restored.error();
  }
  if (::unlink(path.c_str()) != 0) {
    log.warn("Failed to delete network backup file after restore",
             {logging::err("remove " + path + ": " + std::strerror(errno))});
  } else {
    log.info("Network configurations restored successfully and backup file removed");
  }
  return {};
}

}  // namespace korvald::network
