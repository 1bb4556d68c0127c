#include "tunnel/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/unique_fd.h"

namespace korvald::tunnel {
namespace {

platform::Error sysError(const std::string& action) {
  return platform::Error(action + " tcp 127.0.0.1:0: " + std::strerror(errno));
}

}  // namespace

platform::Result<int> getFreePort() {
  platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return sysError("listen");
  const int fd = socket.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return sysError("listen");
  }
  return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace korvald::tunnel
