// Linked into test programs only: PLATFORM_EXECUTABLE_PATH names the path
// executable_path() answers, so a test can place the program's "own folder"
// where it likes. The shipped programs never read that variable.
#include <cstdlib>

#include "platform/known_folders.h"

namespace {

std::optional<std::string> from_environment() {
  const char* v = std::getenv("PLATFORM_EXECUTABLE_PATH");
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

const bool installed = [] {
  platform::folders::detail::executable_path_override = &from_environment;
  return true;
}();

}  // namespace
