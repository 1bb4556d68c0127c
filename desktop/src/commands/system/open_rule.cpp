/*
 * Decides whether an address may go to the default handler, judging by its scheme prefix and the
 * two characters after it.
 */
#include "open_rule.h"

namespace quillon::commands::system {

bool may_open_with_default_handler(std::string_view address) {
  std::string_view rest;
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (address.starts_with(prefix)) {
      rest = address.substr(prefix.size());
      break;
    }
  }
  if (rest.size() < 2) return false;
  const char first = rest[0];
  const bool word = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9') ||
                    first == '_';
  return word && rest[1] != '\n' && rest[1] != '\r';
}

}  // namespace quillon::commands::system
