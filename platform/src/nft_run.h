#pragma once
// One libnftables run of this program's own text, for the nftables forms of
// its blocks.
#include <string>

#include "platform/result.h"

namespace platform::nft {

/// Runs `commands` as one transaction; its output, or the first line of the
/// error text when it fails.
Result<std::string> run(const std::string& commands);

/// The inet tables of this network namespace whose names start with
/// `prefix` and end in the number of a process that is no more, deleted.
void remove_tables_of_ended_processes(const std::string& prefix);

}  // namespace platform::nft
