/*
 * Opens the registry store by taking flock on the lock file in the folder named by the environment
 * variable, then reading and parsing the data file; save writes it back through write_file_safely.
 * The lock descriptor lives in the returned Store, so the lock lasts as long as that Store does.
 */
#include "registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/ascii.h"
#include "platform/safe_file.h"

namespace platform::registry {
namespace {

constexpr std::string_view kDirVariable = "WINDOWS_REGISTRY_DIR";
constexpr std::string_view kDataFile = "registry.json";
// The data file is replaced by rename, so its inode cannot carry the lock.
constexpr std::string_view kLockFile = "registry.lock";

}  // namespace

Result<Store> Store::open(bool exclusive) {
  const char* dir = std::getenv(std::string(kDirVariable).c_str());
  if (dir == nullptr || *dir == '\0') {
    return Error("registry not available: " + std::string(kDirVariable) + " is not set");
  }
  Store store(dir);
  const std::string lock_path = store.dir_ + "/" + std::string(kLockFile);
  // With O_NOFOLLOW, a symbolic link at the lock path fails to open instead of being followed.
  store.lock_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!store.lock_) return Error("lock registry: " + lock_path + ": " + std::strerror(errno));
  if (retry_on_eintr([&] { return ::flock(store.lock_.get(), exclusive ? LOCK_EX : LOCK_SH); }) != 0) {
    return Error("lock registry: " + lock_path + ": " + std::strerror(errno));
  }
  const std::string path = store.data_path();
  std::ifstream in(path, std::ios::binary);
  // A missing data file leaves the empty object set by the constructor, still under the lock.
  if (!in) {
    if (errno == ENOENT) return store;
    return Error("read registry: " + path + ": " + std::strerror(errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions yields a discarded value on bad JSON, which the object check then
  // reports as an error.
  store.data_ = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!store.data_.is_object()) return Error("read registry: " + path + ": not a registry file");
  return store;
}

Status Store::save() const {
  auto written = write_file_safely(data_path(), data_.dump(2) + "\n");
  if (!written) return Error::wrap("write registry", written.error());
  return {};
}

std::string Store::data_path() const { return dir_ + "/" + std::string(kDataFile); }

// Compares byte by byte with ASCII folding, so names of different lengths never match.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace platform::registry
