#pragma once
// Error texts for failed system calls, in the layer's one form:
// "open /x: permission denied".
#include <cerrno>
#include <cctype>
#include <cstring>
#include <string>

#include "platform/result.h"

namespace platform::detail {

/// "ACTION: reason" for the errno value `err`, the reason in lower case.
inline Error sys_error(const std::string& action, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(action + ": " + reason);
}

}  // namespace platform::detail
