#pragma once
// A client's OpenVPN profile before the engine, which runs with
// administrator rights, is given it.
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "platform/result.h"

namespace korvald::tunnel {

/// Refuses a profile naming a directive that loads code, runs a program of
/// its choosing or writes files on the machine (plugin, log, status,
/// writepid, config, cd, chroot, daemon, every management option and the
/// like), in any letter case, with leading blanks or "--", or as an inline
/// <block>. The error names the directive and its line:
/// `the directive "plugin" (line 3) is not allowed`.
platform::Status checkOpenVPNProfile(std::string_view profile);

/// The profile without its "auth-user-pass" lines (trimmed, exactly the name
/// or the name, a blank and more), one info entry per dropped line; the kept
/// lines are joined unchanged by line feeds.
std::string stripAuthUserPass(const logging::Logger& log, std::string_view profile);

}  // namespace korvald::tunnel
