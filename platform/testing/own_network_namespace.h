#pragma once
// For tests only: a network namespace of the test's own.
#include <string>

namespace platform::testing {

/// Moves the calling thread (and the programs it starts from now on) into a
/// network namespace of its own with only its loopback up, so that outside
/// requests fail at once and nothing leaves the machine. Needs root; false
/// with the reason in `why` otherwise.
bool enter_own_network_namespace(std::string& why);

}  // namespace platform::testing
