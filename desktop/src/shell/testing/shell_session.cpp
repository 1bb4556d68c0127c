/*
 * Builds the environment list for the shell's test host, pointing home, data, cache, registry,
 * runtime and log locations at paths under one test root.
 */
#include "shell_session.h"

namespace quillon::shell::testing {

std::vector<std::string> host_environment(const std::filesystem::path& root, const std::string& display,
                                          const std::string& service_port) {
  auto path = [&](const char* name) { return (root / name).string(); };
  // Each entry is a NAME=value string. XDG_RUNTIME_DIR is the root itself, and the tools folder
  // comes from the STAND_IN_DIR macro through literal concatenation.
  return {"DISPLAY=" + display, "HOME=" + path("home"), "LOCALAPPDATA=" + path("local"),
          "XDG_DATA_HOME=" + path("data"), "XDG_CACHE_HOME=" + path("cache"), "XDG_RUNTIME_DIR=" + root.string(),
          "WINDOWS_TOOLS_DIR=" STAND_IN_DIR, "STAND_IN_LOG=" + path("tools.log"),
          "WINDOWS_REGISTRY_DIR=" + path("registry"), "INTERNET_SETTINGS_LOG=" + path("internet.log"),
          "KORVALD_PORT=" + service_port};
}

}  // namespace quillon::shell::testing
