#include "named_logger.h"

#include <mutex>

#include <spdlog/spdlog.h>

namespace quillon::commands {

std::shared_ptr<spdlog::logger> named_logger(const std::string& name) {
  // Looking up and registering is one step: two first users of a name
  // would otherwise both register it, and the second would throw.
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (auto existing = spdlog::get(name)) return existing;
  auto made = std::make_shared<spdlog::logger>(name);
  spdlog::register_logger(made);
  return made;
}

}  // namespace quillon::commands
