// The registry on Windows: the Reg* calls on the key the canonical path
// names.
#include "platform/registry.h"

#include <windows.h>

#include <array>

#include "platform/registry_keys.h"
#include "win32_support.h"

namespace platform::registry {
namespace {

struct RootKey {
  std::string_view name;
  HKEY key;
};
// The five roots key_path accepts; the first segment of the canonical key must equal one of these
// names exactly, so a key under any other root name is refused.
const std::array<RootKey, 5> kRootKeys{{
    {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
    {"HKEY_USERS", HKEY_USERS},
    {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
}};

// A key path as the Reg* calls take it: its root and the path below.
struct KeyPath {
  std::string canonical;
  HKEY root = nullptr;
  std::wstring below;
};

// Splits the canonical form at its first backslash: "HKEY_CURRENT_USER\Software\X" gives root
// HKEY_CURRENT_USER and below L"Software\X". A bare "HKEY_USERS" has no backslash, so cut is npos,
// the whole text is compared as the root name and below stays empty, meaning the root itself.
Result<KeyPath> key_path(std::string_view key) {
  auto canonical = canonical_key(key);
  // Errors from canonical_key pass through unchanged; only the root and conversion checks below
  // add their own message.
  if (!canonical) return canonical.error();
  KeyPath out;
  out.canonical = *canonical;
  const size_t cut = canonical->find('\\');
  for (const auto& root : kRootKeys) {
    if (canonical->substr(0, cut) == root.name) out.root = root.key;
  }
  auto below = win32::to_wide(cut == std::string::npos ? std::string_view() : std::string_view(*canonical).substr(cut + 1));
  // Fails both when the first segment names no known root and when the rest cannot be converted to
  // UTF-16.
  if (!out.root || !below) return Error("invalid registry key: " + std::string(key));
  out.below = *below;
  return out;
}

// Owns one open registry handle and closes it on destruction; a move hands it over and nulls the
// source so it is closed once, and assignment is deleted so an owned handle is never overwritten.
class OpenKey {
 public:
  OpenKey() = default;
  explicit OpenKey(HKEY key) : key_(key) {}
  OpenKey(OpenKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  OpenKey& operator=(OpenKey&&) = delete;
  ~OpenKey() {
    if (key_) ::RegCloseKey(key_);
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// The key opened with `access`; nullopt when it does not exist.
Result<std::optional<OpenKey>> open_key(const KeyPath& path, REGSAM access, const std::string& action) {
  HKEY key = nullptr;
  // A missing key is not an error: callers get an empty optional and treat the key as absent,
  // while every other status becomes an error headed by action and the canonical path.
  LSTATUS rc = ::RegOpenKeyExW(path.root, path.below.c_str(), 0, access, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return std::optional<OpenKey>();
  if (rc != ERROR_SUCCESS) return win32::error(action + " " + path.canonical, static_cast<DWORD>(rc));
  return std::optional<OpenKey>(OpenKey(key));
}

Result<Data> data_of(DWORD type, const std::vector<BYTE>& raw, DWORD size) {
  switch (type) {
    case REG_SZ: {
      // size counts bytes, so a stored L"abcde" with its terminator (12 bytes) gives 6 characters,
      // and the loop below trims every trailing NUL to leave 5; an odd byte count drops its last
      // byte.
      std::wstring_view text(reinterpret_cast<const wchar_t*>(raw.data()), size / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
      return Data(win32::to_utf8(text));
    }
    case REG_DWORD: {
      // A REG_DWORD must be exactly 4 bytes; memcpy then reads it without relying on the buffer's
      // alignment.
      if (size != sizeof(uint32_t)) return Error("read registry: malformed value");
      uint32_t v = 0;
      memcpy(&v, raw.data(), sizeof v);
      return Data(v);
    }
    case REG_BINARY:
      return Data(Bytes(raw.begin(), raw.begin() + size));
    // Any other type, including REG_EXPAND_SZ, REG_MULTI_SZ and REG_QWORD, fails the read.
    default:
      return Error("read registry: value type " + std::to_string(type) + " is not REG_SZ, REG_DWORD or REG_BINARY");
  }
}

}  // namespace

// Reads the value by root and subpath without opening the key separately; an empty optional means
// the key or the value does not exist, or the name cannot be converted to UTF-16.
Result<std::optional<Data>> get_value(std::string_view key, std::string_view name) {
  auto path = key_path(key);
  if (!path) return path.error();
  auto wide_name = win32::to_wide(name);
  if (!wide_name) return std::optional<Data>();
  std::vector<BYTE> raw(256);
  for (;;) {
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(raw.size());
    // RRF_NOEXPAND returns REG_EXPAND_SZ data as stored and with its own type, which data_of then
    // refuses, instead of expanding it.
    LSTATUS rc = ::RegGetValueW(path->root, path->below.c_str(), wide_name->c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                                &type, raw.data(), &size);
    // On ERROR_MORE_DATA, size holds the needed byte count; the buffer grows to it plus one wide
    // character of room for a terminator, and the read repeats, so a value that grows meanwhile
    // just loops again.
    if (rc == ERROR_MORE_DATA) {
      raw.resize(size + sizeof(wchar_t));
      continue;
    }
    if (rc == ERROR_FILE_NOT_FOUND) return std::optional<Data>();
    if (rc != ERROR_SUCCESS) return win32::error("read registry " + path->canonical, static_cast<DWORD>(rc));
    auto data = data_of(type, raw, size);
    if (!data) return data.error();
    return std::optional<Data>(*data);
  }
}

Status set_value(std::string_view key, std::string_view name, const Data& data) {
  auto path = key_path(key);
  if (!path) return path.error();
  auto wide_name = win32::to_wide(name);
  if (!wide_name) return Error("set registry value: the name is not valid UTF-8");
  // The string is converted before the key is created, so invalid UTF-8 fails without leaving a
  // new key behind.
  std::wstring text;
  if (auto* s = std::get_if<std::string>(&data)) {
    auto wide = win32::to_wide(*s);
    if (!wide) return Error("set registry value: REG_SZ data is not valid UTF-8");
    text = *wide;
  }
  HKEY raw = nullptr;
  LSTATUS rc = ::RegCreateKeyExW(path->root, path->below.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &raw, nullptr);
  if (rc != ERROR_SUCCESS) return win32::error("write registry " + path->canonical, static_cast<DWORD>(rc));
  OpenKey opened(raw);
  if (std::holds_alternative<std::string>(data)) {
    // The byte count includes the terminating NUL: "ab" is written as (2 + 1) * 2 = 6 bytes.
    rc = ::RegSetValueExW(raw, wide_name->c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  } else if (auto* dword = std::get_if<uint32_t>(&data)) {
    rc = ::RegSetValueExW(raw, wide_name->c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(dword), sizeof *dword);
  } else {
    const Bytes& bytes = std::get<Bytes>(data);
    rc = ::RegSetValueExW(raw, wide_name->c_str(), 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
  }
  if (rc != ERROR_SUCCESS) return win32::error("write registry " + path->canonical, static_cast<DWORD>(rc));
  return {};
}

// true when the value was removed; false when the name cannot be converted, the key is missing or
// the value is missing, so a repeated delete reports false, not an error.
Result<bool> delete_value(std::string_view key, std::string_view name) {
  auto path = key_path(key);
  if (!path) return path.error();
  auto wide_name = win32::to_wide(name);
  if (!wide_name) return false;
  auto opened = open_key(*path, KEY_SET_VALUE, "write registry");
  if (!opened) return opened.error();
  if (!*opened) return false;
  LSTATUS rc = ::RegDeleteValueW((*opened)->get(), wide_name->c_str());
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return win32::error("write registry " + path->canonical, static_cast<DWORD>(rc));
  return true;
}

// Lists the key's values in enumeration order, each decoded by data_of; a missing key gives an
// empty list, and one value of an unsupported type fails the whole listing.
Result<std::vector<Value>> list_values(std::string_view key) {
  auto path = key_path(key);
  if (!path) return path.error();
  std::vector<Value> out;
  auto opened = open_key(*path, KEY_QUERY_VALUE, "read registry");
  if (!opened) return opened.error();
  if (!*opened) return out;
  for (DWORD index = 0;; ++index) {
    std::vector<wchar_t> name(16384);
    std::vector<BYTE> raw(4096);
    LSTATUS rc;
    DWORD name_size, size, type;
    for (;;) {
      name_size = static_cast<DWORD>(name.size());
      size = static_cast<DWORD>(raw.size());
      rc = ::RegEnumValueW((*opened)->get(), index, name.data(), &name_size, nullptr, &type, raw.data(), &size);
      if (rc != ERROR_MORE_DATA) break;
      // The data buffer grows fourfold on each ERROR_MORE_DATA, 4096 to 16384 to 65536 bytes,
      // until the value fits; name_size and size are reset each try because the call overwrites
      // them.
      raw.resize(raw.size() * 4);
    }
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return win32::error("read registry " + path->canonical, static_cast<DWORD>(rc));
    auto data = data_of(type, raw, size);
    if (!data) return data.error();
    out.push_back({win32::to_utf8(std::wstring_view(name.data(), name_size)), *data});
  }
  return out;
}

// true when the key opens, false when it does not exist; any other failure, such as denied access,
// is an error rather than false.
Result<bool> key_exists(std::string_view key) {
  auto path = key_path(key);
  if (!path) return path.error();
  auto opened = open_key(*path, KEY_READ, "read registry");
  if (!opened) return opened.error();
  return opened->has_value();
}

Status create_key(std::string_view key) {
  auto path = key_path(key);
  if (!path) return path.error();
  HKEY raw = nullptr;
  // Opens the key if it already exists, so creating an existing key succeeds; the handle is held
  // only until opened leaves scope.
  LSTATUS rc = ::RegCreateKeyExW(path->root, path->below.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &raw, nullptr);
  if (rc != ERROR_SUCCESS) return win32::error("write registry " + path->canonical, static_cast<DWORD>(rc));
  OpenKey opened(raw);
  return {};
}

Result<bool> delete_key(std::string_view key) {
  auto path = key_path(key);
  if (!path) return path.error();
  if (path->below.empty()) return Error("delete registry key: a root key cannot be deleted");
  // Deletes the key with all its subkeys and values; false means it was already absent.
  LSTATUS rc = ::RegDeleteTreeW(path->root, path->below.c_str());
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return win32::error("delete registry key " + path->canonical, static_cast<DWORD>(rc));
  return true;
}

Result<std::vector<std::string>> subkeys(std::string_view key) {
  auto path = key_path(key);
  if (!path) return path.error();
  std::vector<std::string> out;
  auto opened = open_key(*path, KEY_ENUMERATE_SUB_KEYS, "read registry");
  if (!opened) return opened.error();
  if (!*opened) return out;
  for (DWORD index = 0;; ++index) {
    // Registry key names are at most 255 characters, so 256 with the terminator suffices.
    wchar_t name[256];
    DWORD size = 256;
    LSTATUS rc = ::RegEnumKeyExW((*opened)->get(), index, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return win32::error("read registry " + path->canonical, static_cast<DWORD>(rc));
    // Each entry is a full canonical path that can be passed back to these functions:
    // "HKEY_CURRENT_USER\Software" with subkey "X" gives "HKEY_CURRENT_USER\Software\X".
    out.push_back(path->canonical + "\\" + win32::to_utf8(std::wstring_view(name, size)));
  }
  return out;
}

}  // namespace platform::registry
