#pragma once
// For tests only: the shell's test host on an Xvfb display of the test's
// own, with everything of the host's below one folder. Include it after
// every other header: Xlib defines macros such as Status and None.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "child_program.h"
#include "own_network_namespace.h"
#include "xvfb_display.h"

namespace quillon::shell::testing {

using Clock = std::chrono::steady_clock;
using framework::testing::XvfbDisplay;
using platform::testing::ChildProgram;
using platform::testing::enter_own_network_namespace;

/// The environment of the shell's test host with everything of its own
/// below `root` (home, data, cache, runtime folder, the stand-in tools' log,
/// the registry), on `display`, talking to the service on `service_port`.
std::vector<std::string> host_environment(const std::filesystem::path& root, const std::string& display,
                                          const std::string& service_port);

}  // namespace quillon::shell::testing
