// Needs root: the servers live in the test's own network namespace, on a
// silent link of its own (one end of a veth pair whose other end has no
// address: nothing there answers), with a black-holed address and a listener whose queue is full,
// which drops every new connection attempt without a word. The name rows
// run in a child with a mount namespace of its own, whose resolver setting
// names a DNS server that never answers and whose hosts file names loopback
// and link-local addresses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "command_table.h"
#include "vpn.h"

namespace quillon::commands {
namespace {

// The test namespace's own address, on its silent interface.
constexpr const char* kOwnAddress = "10.80.0.1";

// A TCP socket bound to a free port of `address`, listening with this
// backlog unless it is negative.
struct LoopbackPort {
  explicit LoopbackPort(int backlog, const char* address = kOwnAddress) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa.sin_addr);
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
      ::inet_pton(AF_INET, kOwnAddress, &sa.sin_addr);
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
    for (const char* step : {"ip link set lo up", "ip route add blackhole 10.77.0.0/24", "ip link add silent0 type veth peer name silent1",
                             "ip addr add 10.80.0.1/24 dev silent0", "ip -6 addr add fd00:80::1/64 dev silent0 nodad",
                             "ip link set silent0 up", "ip link set silent1 up"}) {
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
  const std::vector<std::string> addresses{std::string(kOwnAddress) + ":" + std::to_string(listening.port),
                                           std::string(kOwnAddress) + ":" + std::to_string(closed.port),
                                           std::string(kOwnAddress) + ":" + std::to_string(silent.port()),
                                           "10.77.0.2",
                                           "no host here",
                                           "[fd00:80::1]:" + std::to_string(closed.port)};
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

// The rows that need a resolver of their own, run in a child process (the
// mount namespace must not outlive them): each row is one call, with its
// time and the reachable flags, written as one JSON line to `out`.
void run_name_rows(int out, uint16_t loopback_port, uint16_t own_port) {
  auto fail = [&](const std::string& why) {
    std::string line = Json{{"error", why}}.dump() + "\n";
    (void)!::write(out, line.data(), line.size());
    _exit(1);
  };
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fail("mount namespace");
  }
  char folder[] = "/tmp/ping-names-XXXXXX";
  if (::mkdtemp(folder) == nullptr) fail("mkdtemp");
  const std::vector<std::pair<std::string, std::string>> files{
      {"/etc/resolv.conf", "nameserver 127.0.0.1\n"},
      {"/etc/nsswitch.conf", "hosts: files dns\n"},
      {"/etc/hosts", "127.0.0.1 loop.example.test\n::1 loop6.example.test\n169.254.1.1 link.example.test\n"},
  };
  for (const auto& [target, text] : files) {
    std::string own = std::string(folder) + "/" + std::filesystem::path(target).filename().string();
    std::ofstream(own) << text;
    if (::mount(own.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind " + target);
  }
  // The DNS server that takes every question and answers none.
  int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(dns, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) fail("silent DNS");

  constexpr auto kLimit = std::chrono::milliseconds(300);
  auto row = [&](const std::string& name, const std::vector<std::string>& addresses) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < addresses.size(); ++i) ids.push_back(name + "-" + std::to_string(i));
    const auto started = std::chrono::steady_clock::now();
    auto answer = vpn_ping_servers(ids, addresses, kLimit);
    const auto took = std::chrono::steady_clock::now() - started;
    Json line{{"row", name},
              {"targets", addresses.size()},
              {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count()}};
    if (answer.ok()) {
      Json flags = Json::array();
      for (const auto& result : *answer) flags.push_back(result.reachable);
      line["reachable"] = flags;
    } else {
      line["failed"] = answer.error().message();
    }
    std::string text = line.dump() + "\n";
    (void)!::write(out, text.data(), text.size());
  };

  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i) names.push_back("srv-" + std::to_string(i) + ".example.test");
  row("silent DNS", names);
  std::vector<std::string> lan;
  for (int host = 2; host <= 255; ++host) lan.push_back("10.80.0." + std::to_string(host));
  row("LAN range", lan);
  const std::string lp = std::to_string(loopback_port);
  row("this machine", {"127.0.0.1:" + lp, "127.3.4.5:" + lp, "[::1]:" + lp, "[::ffff:127.0.0.1]:" + lp,
                       "0.0.0.0:" + lp, "loop.example.test:" + lp, "loop6.example.test:" + lp,
                       "169.254.1.1:" + lp, "link.example.test:" + lp, "[fe80::1]:" + lp,
                       std::string(kOwnAddress) + ":" + std::to_string(own_port)});
  // A second call while one measures is turned away at once.
  std::thread first([&] { row("measuring", names); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  row("meanwhile", {std::string(kOwnAddress) + ":" + std::to_string(own_port)});
  first.join();
  _exit(0);
}

TEST_F(PingTest, EachCallEndsWithinItsBoundAndNeverAsksThisMachine) {
  LoopbackPort on_loopback(8, "127.0.0.1");
  LoopbackPort own(8);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    run_name_rows(pipe_fds[1], on_loopback.port, own.port);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::map<std::string, Json> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    Json row = Json::parse(line);
    ASSERT_FALSE(row.contains("error")) << row.dump();
    rows[row["row"].get<std::string>()] = row;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;

  // The bound of a call: its rounds of kPingsAtOnce targets, each round
  // within the limit, look-ups included; and room for a loaded machine.
  auto bound_ms = [](const Json& row) {
    const size_t rounds = (row["targets"].get<size_t>() + kPingsAtOnce - 1) / kPingsAtOnce;
    return static_cast<int64_t>(rounds * 300 + 3000);
  };
  for (const char* name : {"silent DNS", "LAN range", "this machine", "measuring"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(rows.count(name)) << text;
    const Json& row = rows[name];
    ASSERT_TRUE(row.contains("reachable")) << row.dump();
    EXPECT_LE(row["ms"].get<int64_t>(), bound_ms(row)) << row.dump();
  }
  for (const char* name : {"silent DNS", "LAN range"}) {
    for (const auto& flag : rows[name]["reachable"]) EXPECT_FALSE(flag.get<bool>()) << name;
  }
  // Loopback and link-local, by literal and by name, are refused; the
  // machine's own address on the LAN is asked.
  std::vector<bool> expected(10, false);
  expected.push_back(true);
  EXPECT_EQ(rows["this machine"]["reachable"].get<std::vector<bool>>(), expected);
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  EXPECT_LT(::accept4(on_loopback.fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC), 0)
      << "a connection attempt reached the loopback listener";
  ASSERT_TRUE(rows.count("meanwhile")) << text;
  EXPECT_EQ(rows["meanwhile"].value("failed", ""), "vpn_ping_servers is measuring already; try again when it has ended");
}

}  // namespace
}  // namespace quillon::commands
