#pragma once
// The user's proxy values: read before a connection, put back after it.
#include "logging/logger.h"
#include "network/network_backup.h"
#include "platform/result.h"

namespace korvald::network {

/// The Internet Settings key of the service's account.
extern const char* const kInternetSettingsKey;

/// ProxyEnable, ProxyServer and ProxyOverride (`reg query` of the key; a
/// missing key means none of them) and the WinHTTP proxy (`netsh winhttp
/// show proxy`). Values that could not be put back exactly are refused.
platform::Result<ProxySettings> queryProxySettings();

/// Puts `proxy` back: each value written as it was or deleted where there
/// was none, and the WinHTTP proxy set or reset. Failures are collected
/// into one "proxy restore errors: ..." error; every step runs.
platform::Status restoreProxySettings(const ProxySettings& proxy, const logging::Logger& log);

/// What a backup of the older form, which holds no proxy values, gets:
/// ProxyEnable 0 and the WinHTTP proxy reset.
void switchProxyOff();

}  // namespace korvald::network
