/*
 * Records internet-settings option calls as JSON lines appended to the file named by
 * INTERNET_SETTINGS_LOG, and does nothing when that variable is unset or empty.
 */
#include "platform/internet_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/unique_fd.h"

namespace platform::internet {

Status set_option(unsigned option) {
  const char* log = std::getenv("INTERNET_SETTINGS_LOG");
  if (log == nullptr || *log == '\0') return {};
  // O_NOFOLLOW refuses a symbolic link as the last path part, and a newly created file is readable
  // and writable by its owner only.
  UniqueFd fd(::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Error(std::string("internet set option: ") + log + ": " + std::strerror(errno));
  // One write per line, so lines of concurrent writers never interleave.
  std::string line = "{\"option\":" + std::to_string(option) + "}\n";
  if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return Error(std::string("internet set option: ") + log + ": " + std::strerror(errno));
  }
  return {};
}

// Both results are dropped; the settings-changed option is always recorded before the refresh.
void refresh_settings() {
  (void)set_option(kOptionSettingsChanged);
  (void)set_option(kOptionRefresh);
}

}  // namespace platform::internet
