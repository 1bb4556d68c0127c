/*
 * Gives the portable side of tool lookup: file_name_of turns a requested tool name into a bare
 * file name. Off Windows, resolve finds that file in the folder named by WINDOWS_TOOLS_DIR. spec
 * turns a resolved path plus arguments and options into a ProcessSpec, and run executes it with
 * its output captured.
 */
#include "platform/windows_tools.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cstdlib>

#include "platform/ascii.h"
#include "tool_name.h"

namespace platform::tools {
namespace detail {

// Lower-cases the name and drops one ".exe", so "PowerShell.EXE" gives "powershell". Any "..",
// path separator, drive colon or NUL makes it empty, so "..\x", "a/b" and "c:x" all give "", and
// the name can never leave the tools folder.
std::string file_name_of(std::string_view name) {
  std::string base = ascii_lower(name);
  if (base.ends_with(".exe")) base.resize(base.size() - 4);
  if (base.empty() || base == "." || base.find("..") != std::string::npos ||
      base.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) {
    return "";
  }
  return base;
}

}  // namespace detail

#ifndef _WIN32
Result<std::string> resolve(std::string_view name) {
  Error unavailable("tool not available: " + std::string(name));
  const char* dir = std::getenv("WINDOWS_TOOLS_DIR");
  std::string file = detail::file_name_of(name);
  if (!dir || !*dir || file.empty()) return unavailable;
  std::string path = std::string(dir);
  if (!path.ends_with('/')) path += '/';
  path += file;
  struct stat st{};
  // Only an existing regular file this process may execute counts; anything else reports the tool
  // unavailable.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) return unavailable;
  return path;
}
#endif

Result<ProcessSpec> spec(std::string_view name, std::vector<std::string> args, const RunOptions& opts) {
  auto path = resolve(name);
  if (!path) return path.error();
  ProcessSpec s;
  s.program = std::move(path.value());
  s.args = std::move(args);
  s.env = opts.env;
  s.hide_window = opts.hide_window;
  return s;
}

Result<Captured> run(std::string_view name, std::vector<std::string> args, const RunOptions& opts) {
  auto s = spec(name, std::move(args), opts);
  if (!s) return s.error();
  return run_captured(*s, opts.scope);
}

}  // namespace platform::tools
