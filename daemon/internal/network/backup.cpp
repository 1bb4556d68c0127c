#include "network/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/known_folders.h"
#include "platform/safe_file.h"

namespace korvald::network {

namespace {

constexpr const char* kFileName = "network_backup.json";
constexpr const char* kFallbackName = "korvald-network_backup.json";

std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p with mode 0755 for the folders it creates (std::filesystem would
// take the mode from the umask).
platform::Status make_folders(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return platform::Error("mkdir " + part + ": " + std::strerror(errno));
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return platform::Error("mkdir " + path + ": not a directory");
  }
  return {};
}

bool folder_writable(const std::string& folder) {
  std::random_device rd;
  std::string probe = platform::folders::join(folder, "writable_check" + std::to_string(rd()));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

bool entry_exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string GetBackupFilePath() {
  std::string fallback = platform::folders::join(platform::folders::temp_dir(), kFallbackName);
  // Without ProgramData the folder would be relative to whatever the working
  // folder happens to be.
  std::string program_data = platform::folders::program_data();
  if (program_data.empty()) return fallback;
  std::string folder = platform::folders::join(program_data, "korvald");
  if (!make_folders(folder).ok() || !folder_writable(folder)) return fallback;
  return platform::folders::join(folder, kFileName);
}

platform::Status BackupNetworkConfig(const logging::Logger& log) {
  std::string path = GetBackupFilePath();
  if (auto ok = make_folders(parent_of(path)); !ok) {
    return platform::Error::wrap("failed to create backup directory", ok.error());
  }
  if (entry_exists(path)) {
    log.info("Network backup file already exists, skipping backup to prevent overwriting original state",
             {{"path", path}});
    return {};
  }
  log.info("backing up client network configurations");
  auto adapters = queryWindowsAdapters(log);
  if (!adapters.ok()) return platform::Error::wrap("failed to query Windows network adapters", adapters.error());
  // A backup that could never be restored is not worth writing.
  if (auto ok = validate_adapters(adapters.value()); !ok) {
    return platform::Error::wrap("failed to query Windows network adapters", ok.error());
  }
  NetworkBackup backup;
  backup.windows_adapters = std::move(adapters.value());
  auto text = encode_backup(backup);
  if (!text.ok()) return platform::Error::wrap("failed to marshal network backup", text.error());
  if (auto ok = platform::write_file_safely(path, text.value(), {.mode = 0600, .atomic_replace = true}); !ok) {
    return platform::Error::wrap("failed to write network backup file", ok.error());
  }
  log.info("Network configurations backed up successfully", {{"path", path}});
  return {};
}

platform::Status RestoreNetworkConfig(const logging::Logger& log, const Sleeper& sleep) {
  std::string path = GetBackupFilePath();
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    log.debug("No network backup file found, nothing to restore");
    return {};
  }
  log.info("restoring client network configurations from backup");
  auto text = platform::read_file_owned_by_self(path);
  if (!text.ok()) return platform::Error::wrap("failed to read network backup file", text.error());
  auto backup = decode_backup(text.value());
  if (!backup.ok()) return platform::Error::wrap("failed to parse network backup file", backup.error());

  if (auto ok = restoreWindowsAdapters(backup->windows_adapters, log, sleep); !ok) {
    log.error("Failed to restore some network configurations", {logging::err(ok.error())});
    return ok.error();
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
