#pragma once
// The values fixed when the program is built.
#include <string>

#include "logging/logger.h"

namespace korvald::startup {

/// The version text (KORVALD_VERSION at build time, "dev" by default).
extern const char* const kVersion;
/// The build time text (KORVALD_BUILD_TIME at build time, "unknown" by default).
extern const char* const kBuildTime;
/// The operating system and processor the program is built for.
inline constexpr const char* kTargetOs = "windows";
inline constexpr const char* kTargetArch = "amd64";

/// The -version line: "korvald VERSION (built TIME) windows/amd64\n".
std::string versionLine();

/// The fields of the "starting korvald" entry: version, build_time, os, arch.
logging::Fields buildFields();

}  // namespace korvald::startup
