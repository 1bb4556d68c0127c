#pragma once
// The WinINet settings notification (InternetSetOptionW with no handle and
// no buffer) that tells running programs to reread the proxy settings. Here
// each option is appended as a JSON line {"option":N} to the file named by
// INTERNET_SETTINGS_LOG when that variable is set; otherwise it has no
// effect.
#include "platform/result.h"

namespace platform::internet {

/// INTERNET_OPTION_SETTINGS_CHANGED.
inline constexpr unsigned kOptionSettingsChanged = 39;
/// INTERNET_OPTION_REFRESH.
inline constexpr unsigned kOptionRefresh = 37;

/// InternetSetOptionW(NULL, option, NULL, 0).
Status set_option(unsigned option);

/// The settings-changed notification, then the refresh; failures ignored.
void refresh_settings();

}  // namespace platform::internet
