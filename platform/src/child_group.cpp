#include "child_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace platform::detail {
namespace {

constexpr const char* kPrefix = "quillon-child-";

std::mutex registry_mu;
std::map<pid_t, uint64_t>& registry() {
  static auto* groups = new std::map<pid_t, uint64_t>();
  return *groups;
}

// The folder of this process's own cgroup v2 group, or empty when there is
// none that can be reached through a mounted hierarchy; `level` is its depth
// below the hierarchy's root.
std::string own_group_folder(int& level) {
  std::string mount;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point) || root != "/") continue;
    mount = point;
    break;
  }
  if (mount.empty()) return "";
  std::ifstream own("/proc/self/cgroup");
  for (std::string line; std::getline(own, line);) {
    if (!line.starts_with("0::/")) continue;
    const std::string below = line.substr(3);
    level = 0;
    if (below == "/") return mount;
    for (char c : below) level += c == '/';
    return mount + below;
  }
  return "";
}

// Groups left by an earlier run of this program that ended without removing
// them (a kill); a group still holding a process cannot be removed.
void remove_stale(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (!name.starts_with(kPrefix)) continue;
    pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + std::strlen(kPrefix)));
    if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH) {
      ::rmdir((folder + "/" + name).c_str());
    }
  }
  ::closedir(dir);
}

}  // namespace

std::unique_ptr<ChildGroup> ChildGroup::make() {
  static int level = 0;
  static const std::string folder = own_group_folder(level);
  if (folder.empty()) return nullptr;
  static std::once_flag swept;
  std::call_once(swept, [] { remove_stale(folder); });
  static std::atomic<unsigned> next{0};
  std::string path = folder + "/" + kPrefix + std::to_string(::getpid()) + "-" + std::to_string(next++);
  if (::mkdir(path.c_str(), 0755) != 0) return nullptr;
  struct stat st {};
  UniqueFd group_dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd procs(::open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  if (!group_dir || !procs || ::fstat(group_dir.get(), &st) != 0) {
    group_dir.reset();
    procs.reset();
    ::rmdir(path.c_str());
    return nullptr;
  }
  // A group's id is the inode number of its folder.
  return std::unique_ptr<ChildGroup>(
      new ChildGroup(path, level + 1, static_cast<uint64_t>(st.st_ino), std::move(group_dir), std::move(procs)));
}

bool ChildGroup::adopt(pid_t pid) {
  folder_.reset();
  procs_.reset();
  // The child was born in the group or moved itself before exec, and exec
  // has happened when the start returns; a failed move leaves it in our
  // group.
  std::ifstream groups("/proc/" + std::to_string(pid) + "/cgroup");
  const std::string name = path_.substr(path_.rfind('/'));
  bool inside = false;
  for (std::string line; std::getline(groups, line);) {
    if (line.starts_with("0::/")) inside = line.ends_with(name);
  }
  if (!inside) return false;
  pid_ = pid;
  std::lock_guard lock(registry_mu);
  registry()[pid] = id_;
  return true;
}

void ChildGroup::forget() {
  if (pid_ > 0) {
    std::lock_guard lock(registry_mu);
    registry().erase(pid_);
    pid_ = -1;
  }
  ::rmdir(path_.c_str());
}

ChildGroup::~ChildGroup() {
  folder_.reset();
  procs_.reset();
  forget();
}

std::optional<uint64_t> group_of(pid_t pid) {
  std::lock_guard lock(registry_mu);
  auto it = registry().find(pid);
  if (it == registry().end()) return std::nullopt;
  return it->second;
}

}  // namespace platform::detail
