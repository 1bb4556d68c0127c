#pragma once
// Executables a caller may propose: the service runs them with its own
// rights, so only files that no one but the administrator can change.
#include <string>

#include "platform/result.h"

namespace korvald::rpc {

/// The resolved path of `path` (links followed) when it is an absolute path
/// to a regular file that, like every folder above it, is owned by the
/// administrator account and not writable by group or others. The error
/// names the first part that fails.
platform::Result<std::string> trustedExecutable(const std::string& path);

}  // namespace korvald::rpc
