#include "service_files/service_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/accounts.h"
#include "platform/known_folders.h"
#include "platform/trusted_path.h"

namespace korvald::service_files {
namespace {

constexpr const char* kLogFiles[] = {"daemon.log", "singbox.log"};

std::mutex readersMu;
std::optional<gid_t> readers;
// The folder Prepare chose, which Path() answers from then on.
std::string chosen;

std::optional<gid_t> logReaders() {
  std::lock_guard lock(readersMu);
  return readers;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Rounds of putting the service's folder in the place of another
// account's; one is enough unless that account keeps making its own anew.
constexpr int kAsideRounds = 100;

// `path` with a suffix no other account can make in advance (128 random
// bits).
std::optional<std::string> asideName(const std::string& path) {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
  std::string name = path + ".untrusted-";
  for (unsigned char b : bytes) {
    name += "0123456789abcdef"[b >> 4];
    name += "0123456789abcdef"[b & 15];
  }
  return name;
}

// Puts a new folder of the administrator's at `path` when what stands there
// is not the administrator's own folder and the folder above it is the
// administrator's (elsewhere a rename would not keep anyone out). The new
// folder is made under an unguessable name and exchanged with what stands
// at `path` in one step, so no other account can put anything there in
// between; what stood there keeps that name, unopened.
std::optional<std::string> replaceIfForeign(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode) && st.st_uid == platform::accounts::administrator_uid()) return std::nullopt;
  if (!platform::trust::administrator_only(parentOf(path))) return std::nullopt;
  for (int n = 0; n < 4; ++n) {
    std::optional<std::string> aside = asideName(path);
    if (!aside) return std::nullopt;
    if (::mkdir(aside->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    if (::renameat2(AT_FDCWD, aside->c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) return aside;
    ::rmdir(aside->c_str());
    return std::nullopt;
  }
  return std::nullopt;
}

// `path` made the administrator's alone, with the log readers' access.
platform::Result<std::string> makeOwnerOnly(const std::string& path, std::vector<MovedAside>& moved) {
  auto made = platform::trust::private_folder(path);
  for (int round = 0; !made && round < kAsideRounds; ++round) {
    std::optional<std::string> to = replaceIfForeign(path);
    if (to) {
      moved.push_back({path, *to});
    } else if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
      return made.error();
    }
    // Ours now, or gone meanwhile and made again.
    made = platform::trust::private_folder(path);
  }
  if (!made) return made.error();
  std::optional<gid_t> group = logReaders();
  if (auto ok = platform::trust::set_folder_access(*made, group ? 0710 : 0700, group); !ok) return ok.error();
  return made;
}

}  // namespace

std::string Preferred() {
  std::string root = platform::folders::program_data();
  return root.empty() ? "" : platform::folders::join(root, "korvald");
}

std::string Fallback() { return platform::folders::join(platform::folders::temp_dir(), "korvald"); }

platform::Result<std::string> Path() {
  {
    std::lock_guard lock(readersMu);
    // The choice holds while the environment names the same places.
    if (!chosen.empty() && (chosen == Preferred() || chosen == Fallback())) {
      return platform::trust::private_folder(chosen);
    }
  }
  if (std::string preferred = Preferred(); !preferred.empty()) {
    if (auto made = platform::trust::private_folder(preferred); made) return made;
  }
  return platform::trust::private_folder(Fallback());
}

platform::Result<std::string> File(const std::string& name) {
  auto folder = Path();
  if (!folder) return folder.error();
  return platform::folders::join(*folder, name);
}

platform::Result<Prepared> Prepare() {
  Prepared out;
  if (std::string preferred = Preferred(); !preferred.empty()) {
    auto made = makeOwnerOnly(preferred, out.moved);
    if (made) {
      out.path = *made;
    } else {
      out.refused = made.error();
    }
  }
  if (out.path.empty()) {
    auto made = makeOwnerOnly(Fallback(), out.moved);
    if (!made) return made.error();
    out.path = *made;
  }
  {
    std::lock_guard lock(readersMu);
    chosen = out.path;
  }
  if (::chdir(out.path.c_str()) != 0) return platform::Error("chdir " + out.path + ": " + std::strerror(errno));
  return out;
}

platform::Status SetLogReaders(const std::string& group) {
  platform::Status result;
  std::optional<gid_t> gid;
  if (!group.empty()) {
    if (auto found = platform::accounts::group_id(group); found) {
      gid = *found;
    } else {
      result = found.error();
    }
  }
  {
    std::lock_guard lock(readersMu);
    readers = gid;
  }
  auto folder = Path();
  if (!folder) return folder.error();
  if (auto ok = platform::trust::set_folder_access(*folder, gid ? 0710 : 0700, gid); !ok) return ok;
  for (const char* name : kLogFiles) {
    std::string path = platform::folders::join(*folder, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (auto fd = OpenLog(name); !fd) return fd.error();
  }
  return result;
}

platform::Result<platform::UniqueFd> OpenLog(const std::string& name) {
  auto path = File(name);
  if (!path) return path.error();
  std::optional<gid_t> group = logReaders();
  return platform::trust::open_private_append(*path, group ? 0640 : 0600, group);
}

std::vector<std::string> EngineFolders() {
  std::vector<std::string> out;
  std::string own = parentOf(platform::folders::executable_path());
  char resolved[PATH_MAX];
  if (!own.empty() && ::realpath(own.c_str(), resolved) != nullptr) out.emplace_back(resolved);
  if (auto data = Path(); data) out.push_back(*data);
  return out;
}

platform::Result<std::string> AllowedEngine(const std::string& path) {
  auto trusted = platform::trust::trusted_executable(path);
  if (!trusted) return trusted.error();
  std::vector<std::string> folders = EngineFolders();
  std::string list;
  for (const std::string& folder : folders) {
    std::string prefix = folder == "/" ? "/" : folder + "/";
    if (trusted->starts_with(prefix)) return trusted;
    list += (list.empty() ? "" : ", ") + folder;
  }
  return platform::Error(*trusted + " is not in the service's engine folders (" + list + ")");
}

std::string VetEngine(const std::string& path, const std::string& whom, const logging::Logger& log) {
  if (path.empty()) return path;
  platform::Result<std::string> engine = AllowedEngine(path);
  if (engine) return *engine;
  log.warn("refused " + whom + " sing-box path, using the service's own search",
           {{"path", path}, logging::err(engine.error())});
  return "";
}

}  // namespace korvald::service_files
