#include "trusted_executable.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/accounts.h"

namespace korvald::rpc {
namespace {

// `entry` may be changed by the administrator alone. A folder that others may
// write to still qualifies when it has the sticky bit (as /tmp does): there
// nobody but an entry's owner can remove or rename it, and the entry below
// it is itself checked to be the administrator's.
platform::Status administratorOnly(const std::filesystem::path& entry, bool isFolder) {
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) {
    return platform::Error("stat " + entry.string() + ": " + std::strerror(errno));
  }
  if (st.st_uid != platform::accounts::administrator_uid()) {
    return platform::Error(entry.string() + " is not owned by the administrator");
  }
  const bool sticky = isFolder && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) {
    return platform::Error(entry.string() + " is writable by group or others");
  }
  return {};
}

}  // namespace

platform::Result<std::string> trustedExecutable(const std::string& path) {
  if (path.empty() || path.front() != '/') return platform::Error("\"" + path + "\" is not an absolute path");
  // The resolved path is what gets run, so a link in a folder someone else
  // may change cannot be swapped after the check.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return platform::Error("resolve " + path + ": " + std::strerror(errno));
  }
  std::filesystem::path file(resolved);
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return platform::Error(file.string() + " is not a regular file");
  }
  for (std::filesystem::path entry = file;; entry = entry.parent_path()) {
    if (platform::Status ok = administratorOnly(entry, entry != file); !ok) return ok.error();
    if (entry == entry.root_path()) break;
  }
  return file.string();
}

}  // namespace korvald::rpc
