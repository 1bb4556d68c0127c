// What every form of the engines' block shares.
#include "platform/engine_reach.h"

namespace platform::reach {

std::string text_of(const Allowed& allowed) {
  const bool v6 = allowed.address.find(':') != std::string::npos;
  std::string host = v6 ? "[" + allowed.address + "]" : allowed.address;
  return std::string(allowed.protocol == Allowed::Protocol::Tcp ? "tcp:" : "udp:") + host + ":" +
         std::to_string(allowed.port);
}

}  // namespace platform::reach
