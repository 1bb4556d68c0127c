#include "platform/safe_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {


std::string folder_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Sets the exact mode (the umask would narrow it), writes everything and,
// when durable, flushes it to disk. Closes the file.
Status fill_and_close(UniqueFd file, const std::string& path, std::string_view data, unsigned mode, bool durable) {
  const int fd = file.get();
  auto fail = [&](const std::string& action) { return sys_error(action + " " + path, errno); };
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod");
  while (!data.empty()) {
    ssize_t n = retry_on_eintr([&] { return write(fd, data.data(), data.size()); });
    if (n < 0) return fail("write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (durable && fsync(fd) != 0) return fail("sync");
  if (file.close() != 0) return fail("close");
  return {};
}

Status write_in_place(const std::string& path, std::string_view data, unsigned mode, bool durable) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return sys_error("remove " + path, errno);
  // O_EXCL with O_NOFOLLOW: whatever appears at the path between the unlink
  // and here (a link planted by someone else) makes this fail, never followed.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return sys_error("create " + path, errno);
  return fill_and_close(std::move(fd), path, data, mode, durable);
}

// The temporary file's name is this followed by mkostemp's six characters.
std::string temporary_prefix(const std::string& path) { return "." + name_of(path) + ".tmp-"; }

Status write_atomically(const std::string& path, std::string_view data, unsigned mode, bool durable) {
  std::string folder = folder_of(path);
  std::string temp = folder + "/" + temporary_prefix(path) + "XXXXXX";
  // mkostemp creates the file exclusively (a link in its place fails) with
  // mode 0600 until fill_and_close sets the wanted one.
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return sys_error("create temporary file in " + folder, errno);
  if (auto ok = fill_and_close(std::move(fd), temp, data, mode, durable); !ok) {
    unlink(temp.c_str());
    return ok;
  }
  // rename replaces whatever entry is at the path, a link included, without
  // following it.
  if (rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(temp.c_str());
    return sys_error("rename " + temp + " to " + path, e);
  }
  if (!durable) return {};
  if (UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) fsync(dir.get());
  return {};
}

// Reads to the end of the file and closes it.
Result<std::string> read_and_close(UniqueFd file, const std::string& path) {
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = retry_on_eintr([&] { return read(file.get(), buf, sizeof buf); });
    if (n == 0) break;
    if (n < 0) return sys_error("read " + path, errno);
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace

Status write_file_safely(const std::string& path, std::string_view data, SafeWriteOptions opts) {
  if (path.empty() || path.ends_with('/')) return Error("write \"" + path + "\": not a file path");
  return opts.atomic_replace ? write_atomically(path, data, opts.mode, opts.durable)
                             : write_in_place(path, data, opts.mode, opts.durable);
}

void remove_temporary_copies(const std::string& path) {
  const std::string folder = folder_of(path);
  const std::string prefix = temporary_prefix(path);
  const size_t length = prefix.size() + 6;  // mkostemp's six characters
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> doomed;
  while (const dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.size() == length && name.starts_with(prefix)) doomed.emplace_back(name);
  }
  closedir(dir);
  for (const std::string& name : doomed) unlink((folder + "/" + name).c_str());
}

Result<std::string> read_file(const std::string& path) {
  // O_NONBLOCK: a FIFO at the path must not hang the reader.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return sys_error("open " + path, errno);
  return read_and_close(std::move(fd), path);
}

Result<uid_t> file_owner(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return sys_error("stat " + path, errno);
  return st.st_uid;
}

Result<std::string> read_file_owned_by_self(const std::string& path) {
  // O_NONBLOCK so that opening a FIFO planted at the path does not hang; the
  // checks run on the opened descriptor, so the entry cannot be swapped
  // between the check and the read.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return Error("read " + path + ": is a link");
    return sys_error("open " + path, errno);
  }
  struct stat st{};
  if (fstat(fd.get(), &st) != 0) return sys_error("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
  if (st.st_uid != geteuid()) {
    return Error("read " + path + ": owned by another account (uid " + std::to_string(st.st_uid) + ")");
  }
  return read_and_close(std::move(fd), path);
}

}  // namespace platform
