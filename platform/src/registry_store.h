#pragma once
// The registry's stand-in store, shared by values and keys: one JSON object
// from canonical key path to that key's values (name -> {type, data}), in
// registry.json in the folder named by WINDOWS_REGISTRY_DIR, replaced
// atomically while flock is held on registry.lock beside it.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace platform::registry {

/// The store as read under its lock; the lock is held until it is dropped.
class Store {
 public:
  using Json = nlohmann::ordered_json;

  /// Reads the store under a shared lock, or (`exclusive`) one that also
  /// lets it be saved. An absent data file is an empty store; a damaged one
  /// is an error, never replaced by an empty one.
  static Result<Store> open(bool exclusive);

  Store(Store&&) noexcept = default;
  Store(const Store&) = delete;

  Json& data() { return data_; }
  /// Writes the data back (only under the exclusive lock).
  Status save() const;

 private:
  explicit Store(std::string dir) : dir_(std::move(dir)), data_(Json::object()) {}
  std::string data_path() const;

  std::string dir_;
  Json data_;
  UniqueFd lock_;  // closing releases the lock
};

/// Whether two key or value names are the same, letter case aside.
bool same_name(std::string_view a, std::string_view b);

}  // namespace platform::registry
