#pragma once
// The administrator check made before the service touches anything.
#include "platform/result.h"

namespace korvald::startup {

/// An error unless the process runs with the rights of the built-in
/// Administrators group (an enabled membership of the effective token).
platform::Status checkPrivileges();

}  // namespace korvald::startup
