#pragma once
// Helpers of the root tests that set up a network namespace of their own
// and read its nftables tables back.
#include <string>
#include <vector>

#include "platform/process.h"

namespace platform::testing {

/// Whether the program `args[0]` with the rest as its arguments exits 0.
inline bool runs(std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = args.front();
  spec.args.assign(args.begin() + 1, args.end());
  auto done = platform::run_captured(spec);
  return done.ok() && done->exit_code == 0;
}

/// Lines of the inet table names in this network namespace.
inline std::string inet_tables() {
  platform::ProcessSpec spec;
  spec.program = "/usr/sbin/nft";
  spec.args = {"list", "tables", "inet"};
  auto done = platform::run_captured(spec);
  return done.ok() ? done->out : "nft failed";
}

}  // namespace platform::testing
