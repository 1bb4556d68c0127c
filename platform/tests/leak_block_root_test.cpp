// The nftables form of the IPv6 block, in a network namespace of the test's
// own (the machine's own ruleset is never touched): IPv6 leaves only over
// loopback, the tunnel adapters and to the servers it names, IPv4 is left
// alone, allow() lets a new adapter through, the table goes with the
// block, and one that a killed run left behind goes at the next start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/leak_block.h"
#include "platform/process.h"
#include "nft_test_support.h"

namespace {

namespace leak = platform::leak;

constexpr const char* kIp = "/usr/sbin/ip";

using platform::testing::inet_tables;
using platform::testing::runs;

// One UDP datagram to `address`: "sent", or the error's name.
std::string send_to(const std::string& address) {
  const bool v6 = address.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(9);
    ::inet_pton(AF_INET6, address.c_str(), &sa->sin6_addr);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(9);
    ::inet_pton(AF_INET, address.c_str(), &sa->sin_addr);
    len = sizeof *sa;
  }
  ssize_t n = ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&ss), len);
  int err = errno;
  ::close(fd);
  if (n == 1) return "sent";
  return err == EPERM ? "refused" : "error " + std::to_string(err);
}

// A "physical" link ph0 with the default routes, and two tunnel adapters,
// each a veth whose peer stays unaddressed: a datagram waits there for its
// neighbour, and sendto() says only whether the block let it go.
class LeakBlockRoot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || ::access(kIp, X_OK) != 0) return;
    if (::unshare(CLONE_NEWNET) != 0) return;
    std::ofstream("/proc/sys/net/ipv6/conf/all/disable_ipv6") << "0";
    std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "0";
    ready_ = runs({kIp, "link", "set", "lo", "up"});
    for (const char* link : {"ph0", "vpn7", "vpn8"}) {
      const std::string peer = std::string(link) + "p";
      ready_ = ready_ && runs({kIp, "link", "add", link, "type", "veth", "peer", "name", peer}) &&
               runs({kIp, "link", "set", peer, "up"}) && runs({kIp, "link", "set", link, "up"});
    }
    ready_ = ready_ && runs({kIp, "-6", "addr", "add", "2001:db8:1::1/64", "dev", "ph0", "nodad"}) &&
             runs({kIp, "-6", "route", "add", "default", "via", "2001:db8:1::fe", "dev", "ph0"}) &&
             runs({kIp, "addr", "add", "10.9.0.1/24", "dev", "ph0"}) &&
             runs({kIp, "route", "add", "default", "via", "10.9.0.254", "dev", "ph0"}) &&
             runs({kIp, "-6", "addr", "add", "2001:db8:7::1/64", "dev", "vpn7", "nodad"}) &&
             runs({kIp, "-6", "addr", "add", "2001:db8:8::1/64", "dev", "vpn8", "nodad"});
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs root, ip, nft and a network namespace of its own";
  }
  static inline bool ready_ = false;
};

std::string own_table() { return "table inet quillon_leak_" + std::to_string(::getpid()) + "\n"; }

TEST_F(LeakBlockRoot, IPv6LeavesOnlyOverLoopbackTheAdaptersAndToTheServer) {
  const std::map<std::string, std::string> before = {
      {"2001:db8:1::99", "sent"}, {"2001:db8:1::5", "sent"}, {"2001:db8:7::9", "sent"},
      {"2001:db8:8::9", "sent"},  {"::1", "sent"},           {"10.9.0.9", "sent"}};
  for (const auto& [address, outcome] : before) EXPECT_EQ(send_to(address), outcome) << address;

  auto block = leak::system_guard()->add({{"vpn7"}, {"2001:db8:1::5", "10.9.0.5"}});
  ASSERT_TRUE(block.ok()) << block.error().message();
  EXPECT_NE(inet_tables().find(own_table()), std::string::npos) << inet_tables();
  const std::map<std::string, std::string> held = {
      {"2001:db8:1::99", "refused"}, {"2001:db8:1::5", "sent"},  {"2001:db8:7::9", "sent"},
      {"2001:db8:8::9", "refused"},  {"::1", "sent"},            {"2001:db8:1::1", "sent"},
      {"10.9.0.9", "sent"}};
  for (const auto& [address, outcome] : held) EXPECT_EQ(send_to(address), outcome) << address;

  // The adapter learned later is let through; the one before no more.
  ASSERT_TRUE((*block)->allow({{"vpn8"}, {}}).ok());
  EXPECT_EQ(send_to("2001:db8:8::9"), "sent");
  EXPECT_EQ(send_to("2001:db8:7::9"), "refused");
  EXPECT_EQ(send_to("2001:db8:1::5"), "refused");
  // A refused allow() leaves the block as it was.
  EXPECT_FALSE((*block)->allow({{"vpn*"}, {}}).ok());
  EXPECT_EQ(send_to("2001:db8:8::9"), "sent");
  EXPECT_EQ(send_to("2001:db8:1::99"), "refused");

  block->reset();
  EXPECT_EQ(inet_tables().find(own_table()), std::string::npos) << inet_tables();
  for (const auto& [address, outcome] : before) EXPECT_EQ(send_to(address), outcome) << address;
}

TEST_F(LeakBlockRoot, ABlockOfAKilledRunGoesAtTheNextStart) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A run that ends without removing its block.
    auto block = leak::system_guard()->add({});
    if (block.ok()) (void)block->release();
    ::_exit(block.ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  const std::string left = "table inet quillon_leak_" + std::to_string(child) + "\n";
  ASSERT_NE(inet_tables().find(left), std::string::npos) << inet_tables();
  EXPECT_EQ(send_to("2001:db8:1::99"), "refused");

  // A running one's stays.
  auto own = leak::system_guard()->add({});
  ASSERT_TRUE(own.ok()) << own.error().message();
  leak::system_guard()->remove_stale();
  EXPECT_EQ(inet_tables().find(left), std::string::npos) << inet_tables();
  EXPECT_NE(inet_tables().find(own_table()), std::string::npos) << inet_tables();
  own->reset();
  EXPECT_EQ(send_to("2001:db8:1::99"), "sent");
}

}  // namespace
