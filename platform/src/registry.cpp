/*
 * Reads and writes registry values in the JSON store, where each key path maps to an object of
 * value names, each holding a type name and its data. Every operation canonicalises the key, then
 * runs its body through with_store. That opens the store under a shared lock for reads or an
 * exclusive one for changes, and saves it only when the body reports a change.
 */
#include "platform/registry.h"

#include <cstdint>

#include "registry_store.h"

namespace platform::registry {
namespace {

using Json = Store::Json;

// If two members differ only in letter case, only the first in the object's order is found.
Json* find_member(Json& object, std::string_view name) {
  for (auto& [member, value] : object.items()) {
    if (same_name(member, name)) return &value;
  }
  return nullptr;
}

// Lower-case hex, two digits per byte, high nibble first: bytes {0x0A, 0xFF} give "0aff".
std::string to_hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

// Either letter case is accepted. An odd length or any non-hex character yields nullopt, so "0g"
// and "abc" both fail, while an empty text gives an empty byte vector.
std::optional<Bytes> from_hex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (size_t i = 0; i < text.size(); i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

Json encode(const Data& data) {
  Json out;
  out["type"] = std::string(type_name(data));
  if (auto* text = std::get_if<std::string>(&data)) {
    out["data"] = *text;
  } else if (auto* dword = std::get_if<uint32_t>(&data)) {
    out["data"] = *dword;
  } else {
    out["data"] = to_hex(std::get<Bytes>(data));
  }
  return out;
}

// The type names must match what type_name writes. A REG_DWORD must be a non-negative JSON integer
// no larger than UINT32_MAX, so 4294967296 and -1 are both reported as malformed.
Result<Data> decode(const Json& entry) {
  if (!entry.is_object() || !entry.contains("type") || !entry.contains("data")) {
    return Error("read registry: malformed value");
  }
  const Json& type = entry["type"];
  const Json& data = entry["data"];
  if (type == "REG_SZ" && data.is_string()) return Data(data.get<std::string>());
  if (type == "REG_DWORD" && data.is_number_unsigned() && data.get<uint64_t>() <= UINT32_MAX) {
    return Data(static_cast<uint32_t>(data.get<uint64_t>()));
  }
  if (type == "REG_BINARY" && data.is_string()) {
    if (auto bytes = from_hex(data.get<std::string>())) return Data(*bytes);
  }
  return Error("read registry: malformed value");
}

// Tests UTF-8 by letting the JSON library serialise the text, since dump throws on invalid UTF-8
// under its default error handling.
bool valid_utf8(std::string_view text) {
  try {
    (void)Json(std::string(text)).dump();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

// Runs `body` on the store under the lock; `exclusive` also writes it back
// when the body reports a change.
template <class T, class Body>
Result<T> with_store(bool exclusive, Body body) {
  auto store = Store::open(exclusive);
  if (!store) return store.error();
  bool changed = false;
  Result<T> result = body(store->data(), changed);
  // A failed body or an unchanged store is never written back, and a save error replaces the
  // body's result.
  if (result && changed) {
    auto written = store->save();
    if (!written) return written.error();
  }
  return result;
}

}  // namespace

Result<std::optional<Data>> get_value(std::string_view key, std::string_view name) {
  auto canonical = canonical_key(key);
  if (!canonical) return canonical.error();
  return with_store<std::optional<Data>>(false, [&](Json& store, bool&) -> Result<std::optional<Data>> {
    Json* values = find_member(store, *canonical);
    // An absent key, or a key member that is not an object, reads as no value rather than as an
    // error.
    if (values == nullptr || !values->is_object()) return std::optional<Data>();
    Json* entry = find_member(*values, name);
    if (entry == nullptr) return std::optional<Data>();
    auto data = decode(*entry);
    if (!data) return data.error();
    return std::optional<Data>(*data);
  });
}

Status set_value(std::string_view key, std::string_view name, const Data& data) {
  auto canonical = canonical_key(key);
  if (!canonical) return canonical.error();
  if (!valid_utf8(name)) return Error("set registry value: the name is not valid UTF-8");
  if (auto* text = std::get_if<std::string>(&data); text && !valid_utf8(*text)) {
    return Error("set registry value: REG_SZ data is not valid UTF-8");
  }
  auto done = with_store<bool>(true, [&](Json& store, bool& changed) -> Result<bool> {
    Json* values = find_member(store, *canonical);
    if (values == nullptr) {
      store[*canonical] = Json::object();
      values = &store[*canonical];
    }
    // An existing value matched regardless of case keeps its stored name and only gets the new
    // type and data.
    if (Json* entry = find_member(*values, name)) {
      *entry = encode(data);
    } else {
      (*values)[std::string(name)] = encode(data);
    }
    changed = true;
    return true;
  });
  if (!done) return done.error();
  return {};
}

Result<bool> delete_value(std::string_view key, std::string_view name) {
  auto canonical = canonical_key(key);
  if (!canonical) return canonical.error();
  return with_store<bool>(true, [&](Json& store, bool& changed) -> Result<bool> {
    Json* values = find_member(store, *canonical);
    if (values == nullptr || !values->is_object()) return false;
    // Iterates by hand because erasing needs an iterator; only the first case-insensitive match is
    // removed.
    for (auto it = values->begin(); it != values->end(); ++it) {
      if (same_name(it.key(), name)) {
        values->erase(it);
        changed = true;
        return true;
      }
    }
    return false;
  });
}

Result<std::vector<Value>> list_values(std::string_view key) {
  auto canonical = canonical_key(key);
  if (!canonical) return canonical.error();
  return with_store<std::vector<Value>>(false, [&](Json& store, bool&) -> Result<std::vector<Value>> {
    std::vector<Value> out;
    Json* values = find_member(store, *canonical);
    if (values == nullptr || !values->is_object()) return out;
    // One malformed entry fails the whole listing instead of being skipped.
    for (auto& [name, entry] : values->items()) {
      auto data = decode(entry);
      if (!data) return data.error();
      out.push_back({name, *data});
    }
    return out;
  });
}

}  // namespace platform::registry
