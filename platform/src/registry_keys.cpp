#include "platform/registry_keys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/ascii.h"
#include "platform/registry.h"
#include "platform/safe_file.h"
#include "platform/unique_fd.h"

namespace platform::registry {
namespace {

// The store's layout and locking are those of registry.cpp: one JSON object
// from canonical key path to that key's values, in registry.json, replaced
// under flock on registry.lock. Both files must agree on them.
using Json = nlohmann::ordered_json;

bool is_root(const std::string& canonical) { return canonical.find('\\') == std::string::npos; }

// Whether `member` is `key` itself (or, with `or_below`, a key under it).
bool covers(const std::string& key_folded, const std::string& member, bool or_below) {
  std::string m = ascii_lower(member);
  if (m == key_folded) return true;
  return or_below && m.size() > key_folded.size() + 1 && m.compare(0, key_folded.size(), key_folded) == 0 &&
         m[key_folded.size()] == '\\';
}

class Store {
 public:
  static Result<Store> open(bool exclusive) {
    const char* dir = std::getenv("WINDOWS_REGISTRY_DIR");
    if (dir == nullptr || *dir == '\0') {
      return Error("registry not available: WINDOWS_REGISTRY_DIR is not set");
    }
    Store store(dir);
    std::string lock_path = store.dir_ + "/registry.lock";
    store.lock_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!store.lock_) return Error("lock registry: " + lock_path + ": " + std::strerror(errno));
    if (retry_on_eintr([&] { return ::flock(store.lock_.get(), exclusive ? LOCK_EX : LOCK_SH); }) != 0) {
      return Error("lock registry: " + lock_path + ": " + std::strerror(errno));
    }
    std::ifstream in(store.data_path(), std::ios::binary);
    if (!in) {
      if (errno == ENOENT) return store;
      return Error("read registry: " + store.data_path() + ": " + std::strerror(errno));
    }
    std::stringstream text;
    text << in.rdbuf();
    store.data_ = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (!store.data_.is_object()) return Error("read registry: " + store.data_path() + ": not a registry file");
    return store;
  }

  Store(Store&& other) noexcept = default;
  Store(const Store&) = delete;

  Json& data() { return data_; }

  Status save() {
    auto written = write_file_safely(data_path(), data_.dump(2) + "\n");
    if (!written) return Error::wrap("write registry", written.error());
    return {};
  }

 private:
  explicit Store(std::string dir) : dir_(std::move(dir)), data_(Json::object()) {}
  std::string data_path() const { return dir_ + "/registry.json"; }

  std::string dir_;
  Json data_;
  UniqueFd lock_;  // closing releases the lock
};

}  // namespace

Result<bool> key_exists(std::string_view key) {
  auto canonical = canonical_key(key);
  if (!canonical) return canonical.error();
  if (is_root(*canonical)) return true;
  auto store = Store::open(false);
  if (!store) return store.error();
  const std::string want = ascii_lower(*canonical);
  for (auto& [member, values] : store->data().items()) {
    if (covers(want, member, true)) return true;
  }
  return false;
}

Status create_key(std::string_view key) {
  auto canonical = canonical_key(key);
  if (!canonical) return canonical.error();
  if (is_root(*canonical)) return {};
  auto store = Store::open(true);
  if (!store) return store.error();
  const std::string want = ascii_lower(*canonical);
  for (auto& [member, values] : store->data().items()) {
    if (covers(want, member, false)) return {};
  }
  store->data()[*canonical] = Json::object();
  return store->save();
}

Result<bool> delete_key(std::string_view key) {
  auto canonical = canonical_key(key);
  if (!canonical) return canonical.error();
  if (is_root(*canonical)) return Error("delete registry key: a root key cannot be deleted");
  auto store = Store::open(true);
  if (!store) return store.error();
  const std::string want = ascii_lower(*canonical);
  Json kept = Json::object();
  bool found = false;
  for (auto& [member, values] : store->data().items()) {
    if (covers(want, member, true)) {
      found = true;
    } else {
      kept[member] = values;
    }
  }
  if (!found) return false;
  store->data() = std::move(kept);
  auto saved = store->save();
  if (!saved) return saved.error();
  return true;
}

Result<std::vector<std::string>> subkeys(std::string_view key) {
  auto canonical = canonical_key(key);
  if (!canonical) return canonical.error();
  auto store = Store::open(false);
  if (!store) return store.error();
  const std::string want = ascii_lower(*canonical);
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (auto& [member, values] : store->data().items()) {
    if (!covers(want, member, true) || ascii_lower(member) == want) continue;
    size_t end = member.find('\\', canonical->size() + 1);
    std::string child = *canonical + member.substr(canonical->size(), end == std::string::npos ? std::string::npos
                                                                                               : end - canonical->size());
    std::string child_folded = ascii_lower(child);
    bool repeated = false;
    for (const auto& s : seen) repeated = repeated || s == child_folded;
    if (repeated) continue;
    seen.push_back(child_folded);
    out.push_back(std::move(child));
  }
  return out;
}

}  // namespace platform::registry
