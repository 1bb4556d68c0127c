#pragma once
// Settings of a caller's configuration that the engine, which runs with
// administrator rights, must not be given: they write files, run programs or
// serve content.
#include <string>

#include <nlohmann/json.hpp>

#include "logging/logger.h"

namespace korvald::tunnel {

/// Removes, matching member names the way the engine does (any letter case):
/// "log.output"; "experimental.cache_file" unless its path lies inside
/// `serviceFolder` (or it is off and names no path); in
/// "experimental.clash_api": "external_ui", "external_ui_download_url",
/// "external_ui_download_detour" and the old "cache_file";
/// "experimental.debug.listen"; in outbounds "executable_path",
/// "extra_args", "data_directory" and "torrc"; in endpoints
/// "state_directory"; in inbounds "masquerade" and "tls.acme"; in services
/// "config_path" and "cache_path". Each removal is a warning entry naming the
/// field (never its value). Returns the number of removals.
int removeUnsafeFields(const logging::Logger& log, nlohmann::json& config, const std::string& serviceFolder);

/// True when `path` is absolute and, after resolving "." and "..", names an
/// entry below the absolute folder `folder`.
bool isInsideFolder(const std::string& path, const std::string& folder);

}  // namespace korvald::tunnel
