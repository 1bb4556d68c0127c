#pragma once
// The stand-in `reg` acting on the platform's file-backed registry (the
// store in WINDOWS_REGISTRY_DIR), so the programs' own registry calls and
// the `reg` runs they start see the same values:
//   reg add KEY [/v NAME | /ve] [/t REG_SZ|REG_DWORD|REG_BINARY] [/d DATA] [/f]
//   reg query KEY [/v NAME | /ve] [/s]
//   reg delete KEY [/v NAME | /ve | /va] [/f]
// Without /f an overwrite or delete asks on stdin, as reg does. Messages go
// to stdout (success) or stderr ("ERROR: ..."), status 0 or 1.
#include <iosfwd>
#include <string>
#include <vector>

namespace stand_ins::windows_tool {

/// Runs `reg` with `args`; returns the exit status.
int run_reg(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace stand_ins::windows_tool
