#pragma once
// Registry keys as such (beside the values of platform/registry.h), on the
// same store: whether a key exists, making one, removing a whole tree, and
// listing the keys directly below one. A key exists when it was made or
// written to, when a key below it exists, or when it is a root.
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform::registry {

/// Whether `key` exists (as RegOpenKeyEx would find it).
Result<bool> key_exists(std::string_view key);

/// Makes `key` (and, implicitly, its parents); an existing key is left as
/// it is.
Status create_key(std::string_view key);

/// Removes `key`, its values and every key below it; true when it existed.
/// A root cannot be removed.
Result<bool> delete_key(std::string_view key);

/// The canonical paths of the keys directly below `key`, in the order their
/// first descendants were written; empty when there are none.
Result<std::vector<std::string>> subkeys(std::string_view key);

}  // namespace platform::registry
