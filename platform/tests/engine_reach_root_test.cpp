// The nftables form of the engines' block of this machine, in a network
// namespace of the test's own (the machine's own ruleset is never touched):
// a child under the block reaches nothing of this machine but its allowed
// endpoint, its own listener still answers, others are unaffected, and the
// table goes with the child or, after an unclean end, at start-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/engine_reach.h"
#include "platform/process.h"
#include "nft_test_support.h"

namespace {

using namespace std::chrono;
namespace reach = platform::reach;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kPython = "/usr/bin/python3";

using platform::testing::inet_tables;
using platform::testing::runs;

// A dual-stack listener on every address; counts what it accepts.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    socklen_t len = sizeof sa;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 16);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin6_port);
  }
  ~Listener() { ::close(fd); }
};

class EngineReachRoot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || ::access(kIp, X_OK) != 0 || ::access(kPython, X_OK) != 0) return;
    // This thread, and every child and thread it starts from here on, in a
    // network of the test's own.
    if (::unshare(CLONE_NEWNET) != 0) return;
    std::ofstream("/proc/sys/net/ipv6/conf/all/disable_ipv6") << "0";
    std::ofstream("/proc/sys/net/ipv6/conf/lo/disable_ipv6") << "0";
    ready_ = runs({kIp, "link", "set", "lo", "up"}) && runs({kIp, "link", "add", "own0", "type", "veth", "peer", "name", "own1"}) &&
             runs({kIp, "addr", "add", "10.77.0.1/24", "dev", "own0"}) && runs({kIp, "link", "set", "own0", "up"});
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs root, ip, python3 and a network namespace of its own";
  }
  static inline bool ready_ = false;
};

// Connects to each "ADDRESS PORT PROTO" argument and prints one word per
// attempt; then listens, prints its port, answers one connection and ends.
constexpr const char* kChild = R"(
import socket, sys
for target in sys.argv[1:]:
    address, port, proto = target.split()
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM if proto == "udp" else socket.SOCK_STREAM)
    s.settimeout(3)
    try:
        if proto == "udp":
            s.sendto(b"x", (address, int(port)))
            s.recv(1)
        else:
            s.connect((address, int(port)))
        print("reached", flush=True)
    except PermissionError:
        print("refused", flush=True)
    except ConnectionRefusedError:
        print("refused" if proto == "tcp" else "unanswered", flush=True)
    except OSError as e:
        print("error", e, flush=True)
    s.close()
own = socket.socket()
own.bind(("127.0.0.1", 0))
own.listen(1)
print(own.getsockname()[1], flush=True)
c, _ = own.accept()
c.sendall(b"hi")
c.close()
)";

bool connects(const std::string& address, uint16_t port, std::string* answer = nullptr) {
  const bool v6 = address.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &sa->sin6_addr);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa->sin_addr);
    len = sizeof *sa;
  }
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  if (ok && answer) {
    char buf[16];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    *answer = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  ::close(fd);
  return ok;
}

TEST_F(EngineReachRoot, HoldsTheChildOffThisMachineButForItsAllowedEndpoint) {
  Listener allowed, blocked;
  std::map<std::string, std::string> expected = {
      {"127.0.0.1 " + std::to_string(allowed.port) + " tcp", "reached"},
      {"127.0.0.1 " + std::to_string(blocked.port) + " tcp", "refused"},
      {"127.0.0.9 " + std::to_string(blocked.port) + " tcp", "refused"},
      {"::1 " + std::to_string(blocked.port) + " tcp", "refused"},
      {"::1 " + std::to_string(allowed.port) + " tcp", "refused"},
      {"10.77.0.1 " + std::to_string(blocked.port) + " tcp", "refused"},
      {"0.0.0.0 " + std::to_string(blocked.port) + " tcp", "refused"},
      {"127.0.0.1 " + std::to_string(blocked.port) + " udp", "refused"},
  };
  platform::ProcessSpec spec;
  spec.program = kPython;
  spec.args = {"-c", kChild};
  for (const auto& [target, _] : expected) spec.args.push_back(target);
  spec.end_with_parent = true;
  spec.reach = reach::system_guard();
  spec.reach_allowed = {{reach::Allowed::Protocol::Tcp, "127.0.0.1", allowed.port}};
  std::string out;
  std::mutex mu;
  auto child = platform::ChildProcess::start(spec, [&](std::string_view chunk) {
    std::lock_guard lock(mu);
    out.append(chunk);
  });
  ASSERT_TRUE(child.ok()) << child.error().message();
  EXPECT_NE(inet_tables().find("table inet quillon_child_" + std::to_string(::getpid()) + "_"), std::string::npos)
      << inet_tables();

  auto lines = [&] {
    std::lock_guard lock(mu);
    std::vector<std::string> got;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) got.push_back(line);
    return got;
  };
  for (auto end = steady_clock::now() + 30s; lines().size() <= expected.size() && steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  std::vector<std::string> got = lines();
  ASSERT_GT(got.size(), expected.size()) << out;
  size_t i = 0;
  for (const auto& [target, word] : expected) EXPECT_EQ(got[i++], word) << target;

  // Everyone else still reaches the blocked listener, and the child's own
  // listener answers.
  EXPECT_TRUE(connects("127.0.0.1", blocked.port));
  EXPECT_TRUE(connects("::1", blocked.port));
  std::string answer;
  EXPECT_TRUE(connects("127.0.0.1", static_cast<uint16_t>(std::stoi(got[expected.size()])), &answer));
  EXPECT_EQ(answer, "hi");

  EXPECT_EQ((*child)->wait(), 0);
  EXPECT_EQ(inet_tables().find("quillon_child_"), std::string::npos) << "the table outlived the child:\n" << inet_tables();
}

TEST_F(EngineReachRoot, TablesOfAnEndedRunAreRemovedAndARunningOnesKept) {
  // Groups named as an earlier run's (a process number that has ended) and
  // as this run's.
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  // The groups sit in a folder of this test's own: a service or test started
  // beside it sweeps the groups of ended runs from the top of the hierarchy.
  const std::string parent = "/sys/fs/cgroup/unified/quillon-reach-test-" + std::to_string(::getpid());
  if (::mkdir(parent.c_str(), 0755) != 0) GTEST_SKIP() << "no cgroup v2 hierarchy at /sys/fs/cgroup/unified";
  std::vector<std::string> folders;
  for (pid_t owner : {ended, ::getpid()}) {
    const std::string folder = parent + "/quillon-child-" + std::to_string(owner) + "-77";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    folders.push_back(folder);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    auto block = reach::system_guard()->add({kPython, folder, 2, st.st_ino}, {});
    ASSERT_TRUE(block.ok()) << block.error().message();
    (void)block->release();  // ended without removing it
  }
  reach::system_guard()->remove_stale();
  const std::string left = inet_tables();
  EXPECT_EQ(left.find("quillon_child_" + std::to_string(ended) + "_77"), std::string::npos) << left;
  EXPECT_NE(left.find("quillon_child_" + std::to_string(::getpid()) + "_77"), std::string::npos) << left;
  runs({"/usr/sbin/nft", "delete", "table", "inet", "quillon_child_" + std::to_string(::getpid()) + "_77"});
  for (const auto& folder : folders) ::rmdir(folder.c_str());
  ::rmdir(parent.c_str());
}

TEST(EngineReachRules, AreWrittenOnlyFromAddressesAndTheChildsOwnGroup) {
  const reach::Target target{"/e", "/sys/fs/cgroup/unified/quillon-child-1-0", 1, 7};
  const std::string rules =
      reach::ruleset("quillon_child_1_0", target,
                     {{reach::Allowed::Protocol::Tcp, "127.0.0.1", 5000}, {reach::Allowed::Protocol::Udp, "::1", 53}});
  EXPECT_NE(rules.find("socket cgroupv2 level 1 \"unified/quillon-child-1-0\" ct state new ip daddr 127.0.0.1 tcp "
                       "dport 5000 accept"),
            std::string::npos)
      << rules;
  EXPECT_NE(rules.find("ip6 daddr ::1 udp dport 53 accept"), std::string::npos) << rules;
  EXPECT_NE(rules.find("fib daddr type local reject"), std::string::npos) << rules;
  // Anything but an address, a port and a group folder of the mount is
  // never written.
  EXPECT_EQ(reach::ruleset("quillon_child_1_0", target, {{reach::Allowed::Protocol::Tcp, "localhost", 1}}), "");
  EXPECT_EQ(reach::ruleset("quillon_child_1_0", target, {{reach::Allowed::Protocol::Tcp, "127.0.0.1 accept", 1}}), "");
  EXPECT_EQ(reach::ruleset("quillon_child_1_0", target, {{reach::Allowed::Protocol::Tcp, "127.0.0.1", 0}}), "");
  EXPECT_EQ(reach::ruleset("quillon_child_1_0", {"/e", "/elsewhere/quillon-child-1-0", 1, 7}, {}), "");
  EXPECT_EQ(reach::ruleset("quillon_child_1_0", {"/e", "/sys/fs/cgroup/a\" accept", 1, 7}, {}), "");
}

TEST(EngineReachRules, TheStubResolverIsALoopbackNameServer) {
  char path[] = "/tmp/resolv-test-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path) << "# comment\nnameserver 127.0.0.53\nnameserver 192.0.2.1\nnameserver ::1\noptions edns0\n";
  std::vector<std::string> got;
  for (const auto& a : reach::stub_resolver(path)) got.push_back(reach::text_of(a));
  EXPECT_EQ(got, (std::vector<std::string>{"udp:127.0.0.53:53", "tcp:127.0.0.53:53", "udp:[::1]:53", "tcp:[::1]:53"}));
  std::ofstream(path) << "nameserver 192.0.2.1\n";
  EXPECT_TRUE(reach::stub_resolver(path).empty());
  ::unlink(path);
}

}  // namespace
