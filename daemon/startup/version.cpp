/*
 * Turns the build-time version and build-time text, plus the fixed target, into the -version line
 * and the start-up log fields.
 */
#include "version.h"

#include <fmt/format.h>

#ifndef KORVALD_VERSION
#define KORVALD_VERSION "dev"
#endif
#ifndef KORVALD_BUILD_TIME
#define KORVALD_BUILD_TIME "unknown"
#endif

namespace korvald::startup {

const char* const kVersion = KORVALD_VERSION;
const char* const kBuildTime = KORVALD_BUILD_TIME;

// With neither macro defined this yields "korvald dev (built unknown) windows/amd64\n".
std::string versionLine() { return fmt::format("korvald {} (built {}) {}/{}\n", kVersion, kBuildTime, kTargetOs, kTargetArch); }

logging::Fields buildFields() {
  return {{"version", kVersion}, {"build_time", kBuildTime}, {"os", kTargetOs}, {"arch", kTargetArch}};
}

}  // namespace korvald::startup
