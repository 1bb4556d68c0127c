/*
 * Builds the error text "ACTION: reason" for an errno value, lower-casing the reason's first
 * letter when asked.
 */
#include "platform/sys_error.h"

#include <cstring>

#include "platform/ascii.h"

namespace platform {

Error sys_error(const std::string& action, int err, Reason reason) {
  std::string text = std::strerror(err);
  if (reason == Reason::LowerCase && !text.empty()) text[0] = ascii_lower(text[0]);
  return Error(action + ": " + text);
}

}  // namespace platform
