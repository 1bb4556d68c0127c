/*
 * Creates, tests, deletes and lists registry keys in the same store as the values. A key exists as
 * a store member named by its path, or implicitly when some member lies below it. Root keys always
 * exist and are never stored. Paths that differ only in ASCII letter case name the same key.
 */
#include "platform/registry_keys.h"

#include "platform/ascii.h"
#include "platform/registry.h"
#include "registry_store.h"

namespace platform::registry {
namespace {

using Json = Store::Json;

// Canonical paths begin with a root's long name, so a path with no backslash is a root.
bool is_root(const std::string& canonical) { return canonical.find('\\') == std::string::npos; }

// Whether `member` is `key` itself (or, with `or_below`, a key under it).
bool covers(const std::string& key_folded, const std::string& member, bool or_below) {
  std::string m = ascii_lower(member);
  if (m == key_folded) return true;
  // The backslash check right after the prefix keeps HKEY_LOCAL_MACHINE\Soft from covering
  // HKEY_LOCAL_MACHINE\Software.
  return or_below && m.size() > key_folded.size() + 1 && m.compare(0, key_folded.size(), key_folded) == 0 &&
         m[key_folded.size()] == '\\';
}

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
  // Only an exact member counts as already created; a key implied only by deeper members still
  // gets its own empty member.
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
  // Rebuilds the store without the key and every member below it, keeping the order of the rest.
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
    // The child is the next path segment below the key, spelled as in the member but prefixed with
    // the canonical key. For key HKEY_CURRENT_USER\A and member hkey_current_user\a\B\C, the
    // search for a backslash starts at 20, finds 21, and the child is HKEY_CURRENT_USER\A\B.
    size_t end = member.find('\\', canonical->size() + 1);
    std::string child = *canonical + member.substr(canonical->size(), end == std::string::npos ? std::string::npos
                                                                                               : end - canonical->size());
    std::string child_folded = ascii_lower(child);
    // Children that differ only in case are listed once, in the spelling met first.
    bool repeated = false;
    for (const auto& s : seen) repeated = repeated || s == child_folded;
    if (repeated) continue;
    seen.push_back(child_folded);
    out.push_back(std::move(child));
  }
  return out;
}

}  // namespace platform::registry
