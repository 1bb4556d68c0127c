#pragma once
// Where openvpn.exe and the TAP-Windows installer come from, and the check
// that a TAP-Windows adapter exists.
#include <atomic>
#include <string>

#include "logging/logger.h"

namespace korvald::tunnel::openvpn {

/// The first that exists of openvpn.exe in the subfolder "openvpn" of the
/// service's own folder, openvpn.exe in that folder, and the standard
/// install locations; otherwise the bare name "openvpn.exe" (which the
/// engine start refuses, since only absolute paths are run).
std::string findOpenVPNBinary();

/// Makes sure a TAP-Windows adapter exists: asks netsh, then PowerShell, and
/// when neither shows one runs the first tap-windows.exe found beside
/// `openvpnPath` or in the service's own folders with "/S". Only logs; that
/// no installer is to be found is a warning, logged only while
/// `missingSaid` was false (it is then set).
void ensureTapDriverInstalled(const logging::Logger& log, const std::string& openvpnPath,
                              std::atomic<bool>& missingSaid);

}  // namespace korvald::tunnel::openvpn
