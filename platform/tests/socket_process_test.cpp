#include "platform/socket_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "socket_test_support.h"

namespace {

namespace sockets = platform::sockets;
using platform::testing::connect_to;
using platform::testing::endpoint_of;
using platform::testing::listen_on;
using platform::testing::Socket;

// A child process that connects to `port` and stays until its pipe closes.
struct ConnectedChild {
  pid_t pid = -1;
  int hold = -1;
  explicit ConnectedChild(uint16_t port) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid = fork();
    if (pid == 0) {
      close(fds[1]);
      Socket s = connect_to("127.0.0.1", port);
      char c;
      [[maybe_unused]] ssize_t n = read(fds[0], &c, 1);
      _exit(0);
    }
    close(fds[0]);
    hold = fds[1];
  }
  ~ConnectedChild() {
    close(hold);
    waitpid(pid, nullptr, 0);
  }
};

TEST(PeerHeldBy, TellsWhichProcessHoldsTheOtherEnd) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    Socket listener = listen_on(ip);
    if (listener.fd() < 0) continue;  // no IPv6 here
    const uint16_t port = endpoint_of(listener.fd()).port;
    Socket own = connect_to(ip, port);
    Socket served(accept(listener.fd(), nullptr, nullptr));
    ASSERT_GE(served.fd(), 0);
    auto mine = sockets::peer_held_by(served.fd(), getpid());
    ASSERT_TRUE(mine) << mine.error().message();
    EXPECT_TRUE(*mine) << ip;

    if (std::string(ip) != "127.0.0.1") continue;
    ConnectedChild child(port);
    Socket fromChild(accept(listener.fd(), nullptr, nullptr));
    ASSERT_GE(fromChild.fd(), 0);
    auto notMine = sockets::peer_held_by(fromChild.fd(), getpid());
    ASSERT_TRUE(notMine) << notMine.error().message();
    EXPECT_FALSE(*notMine);
    auto theChilds = sockets::peer_held_by(fromChild.fd(), child.pid);
    ASSERT_TRUE(theChilds) << theChilds.error().message();
    EXPECT_TRUE(*theChilds);
  }
}

TEST(PeerHeldBy, AClosedPeerIsAnError) {
  Socket listener = listen_on("127.0.0.1");
  Socket client = connect_to("127.0.0.1", endpoint_of(listener.fd()).port);
  Socket served(accept(listener.fd(), nullptr, nullptr));
  client.reset();
  auto held = sockets::peer_held_by(served.fd(), getpid());
  EXPECT_TRUE(!held || !*held);
  EXPECT_FALSE(sockets::peer_held_by(-1, getpid()));
}

}  // namespace
