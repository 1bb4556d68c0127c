// Needs root: the servers live in the test's own network namespace, with a
// black-holed address and a listener whose queue is full, which drops every
// new connection attempt without a word.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <cstdlib>
#include <vector>

#include "command_table.h"
#include "vpn.h"

namespace quillon::commands {
namespace {

// A TCP socket bound to a free loopback port, listening with this backlog
// unless it is negative.
struct LoopbackPort {
  explicit LoopbackPort(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof sa;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), size), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size), 0);
    port = ntohs(sa.sin_port);
    if (backlog >= 0) {
      EXPECT_EQ(::listen(fd, backlog), 0);
    }
  }
  ~LoopbackPort() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

// A listener that has stopped answering: its accept queue is full, so the
// kernel drops every further connection attempt silently.
struct SilentListener {
  SilentListener() : port_(0) {
    for (int i = 0; i < 16; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(port_.port);
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      pollfd wait{fd, POLLOUT, 0};
      if (::poll(&wait, 1, 300) == 0) return;  // this one got no answer: the queue is full
    }
    ADD_FAILURE() << "the listener kept accepting";
  }
  ~SilentListener() {
    for (int fd : fillers_) ::close(fd);
  }
  uint16_t port() const { return port_.port; }

 private:
  LoopbackPort port_;
  std::vector<int> fillers_;
};

class PingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    own_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own_ns_, 0);
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    for (const char* step : {"ip link set lo up", "ip route add blackhole 10.77.0.0/24"}) {
      ASSERT_EQ(std::system(step), 0) << step;
    }
  }
  void TearDown() override {
    if (own_ns_ < 0) return;
    EXPECT_EQ(::setns(own_ns_, CLONE_NEWNET), 0);
    ::close(own_ns_);
  }
  int own_ns_ = -1;
};

TEST_F(PingTest, MeasuresWhatAnswersAndGivesUpOnSilence) {
  LoopbackPort listening(8);
  LoopbackPort closed(-1);  // bound, never listening: the connection is refused
  SilentListener silent;
  const std::vector<std::string> ids{"open", "refused", "silent", "black-holed", "unusable", "v6-refused"};
  const std::vector<std::string> addresses{
      "127.0.0.1:" + std::to_string(listening.port), "127.0.0.1:" + std::to_string(closed.port),
      "127.0.0.1:" + std::to_string(silent.port()), "10.77.0.2", "no host here", "[::1]:" + std::to_string(closed.port)};
  Json args{{"serverIds", ids}, {"addresses", addresses}};
  auto answer = invoke(connection_commands(), "vpn_ping_servers", args, CommandContext{});
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  ASSERT_EQ(answer->size(), ids.size());
  const std::vector<bool> reachable{true, true, false, false, false, true};
  for (size_t i = 0; i < ids.size(); ++i) {
    const Json& result = (*answer)[i];
    EXPECT_EQ(result["server_id"], ids[i]);
    EXPECT_EQ(result["reachable"], reachable[i]) << ids[i];
    if (reachable[i]) {
      EXPECT_GE(result["latency_ms"].get<int>(), 1) << ids[i];
      EXPECT_LT(result["latency_ms"].get<int>(), kPingLimit.count()) << ids[i];
    } else {
      EXPECT_EQ(result["latency_ms"], 0) << ids[i];
    }
  }
}

}  // namespace
}  // namespace quillon::commands
