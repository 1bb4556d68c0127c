// The names of the registry, the same in every form of the store: value
// types and key paths.
#include <array>

#include "platform/ascii.h"
#include "platform/registry.h"

namespace platform::registry {
namespace {

struct Root {
  std::string_view short_name;
  std::string_view long_name;
};
// Each root is accepted by either name, and canonical_key always writes the long one.
constexpr std::array<Root, 5> kRoots{{
    {"HKCU", "HKEY_CURRENT_USER"},
    {"HKLM", "HKEY_LOCAL_MACHINE"},
    {"HKCR", "HKEY_CLASSES_ROOT"},
    {"HKU", "HKEY_USERS"},
    {"HKCC", "HKEY_CURRENT_CONFIG"},
}};

bool same_name(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

}  // namespace

std::string_view type_name(const Data& data) {
  // Relies on the order of Data's alternatives: index 0 is the string, 1 the 32-bit number, and
  // any other the byte vector, matching encode and decode.
  switch (data.index()) {
    case 0: return "REG_SZ";
    case 1: return "REG_DWORD";
    default: return "REG_BINARY";
  }
}

Result<std::string> canonical_key(std::string_view key) {
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  size_t cut = key.find('\\');
  std::string_view root = key.substr(0, cut);
  std::string_view rest = cut == std::string_view::npos ? std::string_view() : key.substr(cut);
  for (const auto& known : kRoots) {
    if (same_name(root, known.short_name) || same_name(root, known.long_name)) {
      // An empty segment, from a doubled backslash, makes the key invalid.
      if (rest.find("\\\\") != std::string_view::npos) break;
      return std::string(known.long_name) + std::string(rest);
    }
  }
  return Error("invalid registry key: " + std::string(key));
}

}  // namespace platform::registry
