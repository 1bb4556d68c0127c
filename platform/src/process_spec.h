#pragma once
// What both forms of starting a child share: the checks made before it
// starts (and run_captured, made of ChildProcess alone).
#include "platform/process.h"

namespace platform::detail {

/// A program is named, and no program name, argument or environment entry
/// holds a NUL byte or an environment name that cannot be one.
Status check_spec(const ProcessSpec& spec);

}  // namespace platform::detail
