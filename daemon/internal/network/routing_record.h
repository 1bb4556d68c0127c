#pragma once
// The routes and policy rules as they were before a connection's engine
// started, kept in routing_before.txt beside the backup: at every clean-up
// (a start after an unclean end included) what was added since and is
// still there goes, and nothing else.
#include <string>

#include "logging/logger.h"
#include "platform/result.h"

namespace korvald::network {

/// routing_before.txt in the service's folder, or "" when it has none.
std::string GetRoutingRecordPath();

/// Before a connection's engine starts: writes the machine's routes and
/// rules (mode 0600). A record already there (of a connection whose
/// clean-up did not complete) is kept, as it holds the older state.
platform::Status RecordRouting(const logging::Logger& log);

/// Removes every route and rule that is there now and not in the record,
/// one warn entry per entry that cannot be removed, and then the record.
/// Without a record nothing runs; a record that is not the service's own,
/// or a listing that cannot be read, is kept for the next clean-up.
void RemoveRoutingAddedSinceRecord(const logging::Logger& log);

}  // namespace korvald::network
