#pragma once
// "open /x: no such file or directory": a failed system call in the form the
// rest of the service uses.
#include <cctype>
#include <cstring>
#include <string>

#include "platform/result.h"

namespace korvald::config::detail {

inline platform::Error sys_error(const std::string& action, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return platform::Error(action + ": " + reason);
}

}  // namespace korvald::config::detail
