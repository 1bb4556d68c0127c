// The WinINet settings notification on Windows.
#include "platform/internet_settings.h"

#include <windows.h>
#include <wininet.h>

#include "win32_support.h"

namespace platform::internet {

// Sends one option process-wide (null handle, no buffer); a failure names the option number.
Status set_option(unsigned option) {
  if (!::InternetSetOptionW(nullptr, option, nullptr, 0)) {
    return win32::last_error("internet set option " + std::to_string(option));
  }
  return {};
}

// Failures are ignored. The settings are marked changed first, then reloaded.
void refresh_settings() {
  (void)set_option(kOptionSettingsChanged);
  (void)set_option(kOptionRefresh);
}

}  // namespace platform::internet
