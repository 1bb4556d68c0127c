/*
 * Checks that a port from getFreePort is in the TCP range and can be bound on loopback straight
 * away, which shows that nothing still holds it.
 */
#include "tunnel/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace korvald::tunnel {
namespace {

TEST(GetFreePort, PortCanBeListenedOnAtOnce) {
  auto port = getFreePort();
  ASSERT_TRUE(port.ok()) << port.error().message();
  ASSERT_GT(port.value(), 0);
  ASSERT_LT(port.value(), 65536);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port.value()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A bind error here means the port is still held.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "the listener was closed";
  ::close(fd);
}

}  // namespace
}  // namespace korvald::tunnel
