#pragma once
// The registry: keys under a root (HKCU, HKLM, ...) holding named, typed
// values. Backed by one JSON file in the folder named by
// WINDOWS_REGISTRY_DIR, replaced atomically under a file lock, so the
// stand-in `reg` tool and the programs see the same values. Without the
// variable every operation fails closed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace platform::registry {

/// Raw bytes of a REG_BINARY value.
using Bytes = std::vector<uint8_t>;

/// A value's data: REG_SZ (UTF-8 text), REG_DWORD or REG_BINARY.
using Data = std::variant<std::string, uint32_t, Bytes>;

/// One named value of a key.
struct Value {
  std::string name;
  Data data;
};

/// "REG_SZ", "REG_DWORD" or "REG_BINARY".
std::string_view type_name(const Data& data);

/// The canonical form of a key path: the root spelled out
/// ("HKCU\x" -> "HKEY_CURRENT_USER\x"), no trailing separator. Roots are
/// HKCU, HKLM, HKCR, HKU, HKCC and their long names, in any letter case.
Result<std::string> canonical_key(std::string_view key);

/// The value `name` of `key`, or nullopt when the key or value is absent.
/// Key and value names compare without regard to letter case.
Result<std::optional<Data>> get_value(std::string_view key, std::string_view name);

/// Creates or overwrites the value `name` of `key` (creating the key).
Status set_value(std::string_view key, std::string_view name, const Data& data);

/// Deletes the value; true when it existed.
Result<bool> delete_value(std::string_view key, std::string_view name);

/// The values of `key` in the order they were first written; empty when the
/// key is absent.
Result<std::vector<Value>> list_values(std::string_view key);

}  // namespace platform::registry
