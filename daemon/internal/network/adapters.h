#pragma once
// Reading the active adapters' IPv4 settings and putting them back.
#include <chrono>
#include <functional>
#include <vector>

#include "logging/logger.h"
#include "network/network_backup.h"
#include "platform/result.h"

namespace korvald::network {

/// The PowerShell script that lists the active physical adapters' IPv4
/// settings as JSON (virtual, Wintun and TAP adapters left out).
extern const char* const kAdapterQueryScript;

/// A wait between restore steps; tests pass one that does not sleep.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
/// Sleeps on the calling thread.
void sleep_for(std::chrono::milliseconds d);

/// The active adapters' settings; an empty list when there are none.
platform::Result<std::vector<AdapterConfig>> queryWindowsAdapters(const logging::Logger& log);

/// Puts each adapter's settings back, in order. Failures of the DHCP and DNS
/// steps are collected into one "restore errors: ..." error and the restore
/// goes on; failed address and route re-creation is only logged. Adapters
/// that fail validate_adapters are refused before anything runs.
platform::Status restoreWindowsAdapters(const std::vector<AdapterConfig>& adapters, const logging::Logger& log,
                                        const Sleeper& sleep = sleep_for);

}  // namespace korvald::network
