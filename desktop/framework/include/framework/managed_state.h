#pragma once
// Long-lived objects shared by the commands, the hooks and the program's own
// threads, registered once per type and fetched by type.
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>

namespace quillon::framework {

/// One object per type. Safe to use from any thread.
class StateRegistry {
 public:
  /// Registers `object` as the state of type T; false (and nothing changes)
  /// when a T is already registered or `object` is null.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    if (!object) return false;
    std::unique_lock lock(mutex_);
    return objects_.emplace(std::type_index(typeid(T)), std::move(object)).second;
  }

  /// The registered T, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace quillon::framework
