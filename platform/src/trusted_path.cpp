/*
 * Checks that files and folders, and every folder above them, are owned by the administrator
 * account and not writable by group or others, and creates or opens service files under that rule.
 * Public functions take an absolute path or resolve one with realpath. read_trusted_file and
 * private_folder first check the folder that holds the entry, then open the entry with O_NOFOLLOW
 * and judge it through its descriptor.
 */
#include "platform/trusted_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "platform/accounts.h"
#include "platform/sys_error.h"

namespace platform::trust {
namespace {

namespace fs = std::filesystem;

bool writable_by_others(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

// The rule for one entry: not a link, owned by the administrator, and no group or other write bit
// unless it is a sticky folder. So /tmp at 1777 owned by the administrator passes, while a file at
// 0666 fails.
Status check_entry(const fs::path& entry, const struct stat& st, bool is_folder) {
  if (S_ISLNK(st.st_mode)) return Error(entry.string() + " is a link");
  if (st.st_uid != accounts::administrator_uid()) {
    return Error(entry.string() + " is not owned by the administrator");
  }
  const bool sticky = is_folder && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if (writable_by_others(st.st_mode) && !sticky) return Error(entry.string() + " is writable by group or others");
  return {};
}

// realpath follows every link and removes "." and ".."; PATH_MAX is the buffer size realpath
// requires.
Result<std::string> resolved(const std::string& path) {
  char out[PATH_MAX];
  if (::realpath(path.c_str(), out) == nullptr) return sys_error("resolve " + path, errno);
  return std::string(out);
}

// The resolved folder that holds `path`, checked, and the entry's name.
Result<std::pair<std::string, std::string>> checked_parent(const std::string& path) {
  // A path ending in a separator, such as "/var/log/", has an empty file name and is refused. A
  // bare name such as "x" uses the current folder.
  fs::path p(path);
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return Error("\"" + path + "\" is not a file path");
  std::string parent = p.parent_path().string();
  auto folder = resolved(parent.empty() ? "." : parent);
  if (!folder) return folder.error();
  if (Status ok = administrator_only(*folder); !ok) return ok.error();
  return std::pair{*folder, name};
}

}  // namespace

// Walks from the leaf up to "/" with lstat, so links are reported rather than followed: "/opt/app"
// checks /opt/app, then /opt, then /. Folders above the leaf may be sticky, and the leaf may be
// sticky only when it is a folder.
Status administrator_only(const std::string& path) {
  if (path.empty() || path.front() != '/') return Error("\"" + path + "\" is not an absolute path");
  fs::path leaf(path);
  for (fs::path entry = leaf;; entry = entry.parent_path()) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return sys_error("stat " + entry.string(), errno);
    if (Status ok = check_entry(entry, st, entry != leaf || S_ISDIR(st.st_mode)); !ok) return ok;
    if (entry == entry.root_path() || !entry.has_relative_path()) break;
  }
  return {};
}

Result<std::string> trusted_executable(const std::string& path) {
  if (path.empty() || path.front() != '/') return Error("\"" + path + "\" is not an absolute path");
  // What gets run is the resolved path, so a link in a folder someone else
  // may change cannot be swapped after the check.
  auto file = resolved(path);
  if (!file) return file.error();
  struct stat st {};
  // lstat on the resolved path refuses anything but a regular file before the ownership walk.
  if (::lstat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Error(*file + " is not a regular file");
  if (Status ok = administrator_only(*file); !ok) return ok.error();
  return *file;
}

Result<std::string> private_folder(const std::string& path) {
  if (path.empty() || path.front() != '/') return Error("\"" + path + "\" is not an absolute path");
  // lexically_normal keeps a trailing separator, as in "/srv/data/". That empty file name is
  // replaced by its parent, "/srv/data".
  fs::path folder = fs::path(path).lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  fs::path partial;
  // Missing ancestors are created with 0755 without checking the result; checked_parent then
  // refuses any ancestor that fails the rule.
  for (const auto& part : folder.parent_path()) {
    partial /= part;
    ::mkdir(partial.c_str(), 0755);
  }
  auto parent = checked_parent(folder.string());
  if (!parent) return parent.error();
  const std::string where = parent->first == "/" ? "/" + parent->second : parent->first + "/" + parent->second;
  if (::mkdir(where.c_str(), 0700) != 0 && errno != EEXIST) return sys_error("create folder " + where, errno);
  UniqueFd fd(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int e = errno;
    struct stat st {};
    // A link is reported as a link whatever errno says, so this takes precedence over the ENOTDIR
    // that O_DIRECTORY may give.
    if (e == ELOOP || (::lstat(where.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) return Error(where + " is a link");
    if (e == ENOTDIR) return Error(where + " is not a folder");
    return sys_error("open folder " + where, e);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys_error("stat " + where, errno);
  if (st.st_uid != accounts::administrator_uid()) return Error(where + " is not owned by the administrator");
  // The service owns it: permission for others to write is taken away.
  if (writable_by_others(st.st_mode) && ::fchmod(fd.get(), st.st_mode & 07755 & ~(S_IWGRP | S_IWOTH)) != 0) {
    return sys_error("chmod " + where, errno);
  }
  return where;
}

// The owner stays (uid -1); the group becomes `group`, or 0 when none is given.
Status set_folder_access(const std::string& path, unsigned mode, std::optional<gid_t> group) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return sys_error("open folder " + path, errno);
  if (::fchown(fd.get(), static_cast<uid_t>(-1), group.value_or(0)) != 0) return sys_error("chown " + path, errno);
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return sys_error("chmod " + path, errno);
  return {};
}

Result<std::string> read_trusted_file(const std::string& path) {
  auto parent = checked_parent(path);
  if (!parent) return Error::wrap("read " + path, parent.error());
  const std::string where = parent->first == "/" ? "/" + parent->second : parent->first + "/" + parent->second;
  // O_NONBLOCK so that a FIFO planted at the path does not hang the reader.
  UniqueFd fd(::open(where.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return Error("read " + path + ": " + where + " is a link");
    return sys_error("open " + path, errno);
  }
  struct stat st {};
  Status ok = ::fstat(fd.get(), &st) == 0 ? Status{} : Status{sys_error("stat " + path, errno)};
  if (ok && !S_ISREG(st.st_mode)) ok = Error("read " + path + ": not a regular file");
  if (ok) ok = check_entry(where, st, false);
  // An error already starting with "read " is passed on unchanged, so no message carries the
  // prefix twice.
  if (!ok) return ok.error().message().starts_with("read ") ? ok.error() : Error::wrap("read " + path, ok.error());
  std::string content;
  char buf[65536];
  for (;;) {
    // Reads in 64 KiB pieces until read returns 0, retrying reads cut short by a signal.
    ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n == 0) break;
    if (n < 0) return sys_error("read " + path, errno);
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

// If the entry is a link, a FIFO without a reader, not a regular file or not owned by the
// administrator, it is removed. The second try then adds O_EXCL, so only a file this call creates
// is accepted. A new file starts at 0600 before its group and mode are set.
Result<UniqueFd> open_private_append(const std::string& path, unsigned mode, std::optional<gid_t> group) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (attempt ? O_EXCL : 0);
    UniqueFd file(::open(path.c_str(), flags, 0600));
    if (!file) {
      // A link, or a FIFO without a reader, in place of the file.
      if ((errno == ELOOP || errno == ENXIO) && ::unlink(path.c_str()) == 0) continue;
      return sys_error("open " + path, errno);
    }
    const int fd = file.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return sys_error("stat " + path, errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != accounts::administrator_uid()) {
      file.reset();
      if (::unlink(path.c_str()) != 0) return sys_error("remove " + path, errno);
      continue;
    }
    if (::fchown(fd, static_cast<uid_t>(-1), group.value_or(0)) != 0 || ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
      return sys_error("chmod " + path, errno);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return file;
  }
  return Error("open " + path + ": the entry keeps being replaced");
}

}  // namespace platform::trust
