#include "framework/origin.h"

#include <algorithm>
#include <cctype>

#include "platform/ascii.h"

namespace quillon::framework {

namespace {

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

// Hand-written because the origin of the few URLs a web view reports is all
// that is needed here, and no URL parser is among the project's libraries.
std::string origin_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return "null";
  auto scheme = url.substr(0, colon);
  if (!valid_scheme(scheme)) return "null";
  auto rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return "null";
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return "null";
  return platform::ascii_lower(scheme) + "://" + platform::ascii_lower(authority);
}

std::string app_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(path);
}

}  // namespace quillon::framework
