#pragma once
// Letter case of ASCII text, the same in every locale: for names the system
// compares without regard to case (Windows file names, URL schemes and
// hosts, configuration keys).
#include <string>
#include <string_view>

namespace platform {

/// `c` with A-Z as a-z; every other byte unchanged.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// `text` with A-Z as a-z; every other byte unchanged.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace platform
