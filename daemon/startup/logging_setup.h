#pragma once
// The service's log level and log writer.
#include <string>

#include "logging/logger.h"
#include "logging/rotating_file.h"

namespace korvald::startup {

/// Whether standard error is a character device (a console, or the null
/// device); an error while asking means no.
bool isTerminal();

/// Sets the level named by `level` for every logger made from `log`'s core,
/// and the writer: coloured console lines on standard error when `terminal`,
/// else JSON lines appended to daemon.log in the service's folder (see
/// service_files::OpenLog for its modes), kept under `bound`; errors that cannot be
/// written there also go to standard error. When that file cannot be opened
/// the writer is left as it is.
void setupLogging(const logging::Logger& log, const std::string& level, bool terminal = isTerminal(),
                  logging::FileBound bound = logging::kDaemonLogBound);

}  // namespace korvald::startup
