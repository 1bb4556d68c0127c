#pragma once
// Bytes to UTF-8 text the way a lossy decoder does it: well-formed UTF-8
// passes unchanged and each maximal ill-formed subpart becomes one U+FFFD.
#include <string>
#include <string_view>

namespace quillon::http {

/// `bytes` as well-formed UTF-8.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quillon::http
