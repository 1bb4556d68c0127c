#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"

#include "platform/socket_owner.h"
#include "socket_test_support.h"

namespace {

namespace sockets = platform::sockets;
using platform::testing::endpoint_of;
using platform::testing::listen_on;
using platform::testing::Socket;

constexpr uid_t kNobody = 65534;

ino_t endpoint_inode(int fd) {
  struct stat st {};
  fstat(fd, &st);
  return st.st_ino;
}

// A child running as nobody that listens on 127.0.0.1 and connects to
// `server_port`; it reports its listener's port and stays until told to go.
struct NobodyPeer {
  pid_t pid = -1;
  int to_child = -1;
  uint16_t listen_port = 0;

  explicit NobodyPeer(uint16_t server_port) {
    int report[2], hold[2];
    if (pipe(report) != 0 || pipe(hold) != 0) throw std::runtime_error("pipe failed");
    pid = fork();
    if (pid == 0) {
      close(report[0]);
      close(hold[1]);
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
      Socket listener = listen_on("127.0.0.1");
      if (listener.fd() < 0) _exit(11);
      try {
        Socket client = platform::testing::connect_to("127.0.0.1", server_port);
        uint16_t port = endpoint_of(listener.fd()).port;
        if (write(report[1], &port, sizeof port) != sizeof port) _exit(12);
        char c;
        [[maybe_unused]] ssize_t n = read(hold[0], &c, 1);
      } catch (...) {
        _exit(13);
      }
      _exit(0);
    }
    close(report[1]);
    close(hold[0]);
    to_child = hold[1];
    if (read(report[0], &listen_port, sizeof listen_port) != sizeof listen_port) listen_port = 0;
    close(report[0]);
  }
  ~NobodyPeer() {
    close(to_child);
    int status;
    waitpid(pid, &status, 0);
  }
};

TEST(SocketOwnerAsRoot, ReportsAnotherAccountsSockets) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as nobody";
  Socket server = listen_on("127.0.0.1");
  ASSERT_GE(server.fd(), 0);
  NobodyPeer peer(endpoint_of(server.fd()).port);
  ASSERT_NE(peer.listen_port, 0) << "the child as nobody did not start";

  auto listener = sockets::listener_owner({"127.0.0.1", peer.listen_port});
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_EQ(*listener, kNobody);

  Socket served(accept(server.fd(), nullptr, nullptr));
  ASSERT_GE(served.fd(), 0);
  auto owner = sockets::peer_owner(endpoint_of(served.fd()), endpoint_of(served.fd(), true));
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(*owner, kNobody);
  // The server's own side is root's.
  auto own = sockets::peer_owner(endpoint_of(served.fd(), true), endpoint_of(served.fd()));
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(*own, 0u);

  // The listener of that account, and the process that holds it.
  auto holder = sockets::listener_process({"127.0.0.1", peer.listen_port});
  ASSERT_TRUE(holder) << holder.error().message();
  EXPECT_EQ(*holder, peer.pid);
}

// One thread's lookups share a netlink socket: each still gets the answer
// for its own connection, whoever owns it, and a closed peer stays ownerless
// between them.
TEST(SocketOwnerAsRoot, LookupsOneAfterAnotherEachAnswerTheirOwnConnection) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as nobody";
  Socket server = listen_on("127.0.0.1");
  ASSERT_GE(server.fd(), 0);
  const uint16_t port = endpoint_of(server.fd()).port;
  NobodyPeer peer(port);
  ASSERT_NE(peer.listen_port, 0) << "the child as nobody did not start";
  Socket fromNobody(accept(server.fd(), nullptr, nullptr));
  Socket ours = platform::testing::connect_to("127.0.0.1", port);
  Socket fromUs(accept(server.fd(), nullptr, nullptr));
  Socket leaving = platform::testing::connect_to("127.0.0.1", port);
  Socket fromLeaving(accept(server.fd(), nullptr, nullptr));
  ASSERT_TRUE(fromNobody.fd() >= 0 && fromUs.fd() >= 0 && fromLeaving.fd() >= 0);
  leaving.reset();

  for (int round = 0; round < 100; ++round) {
    auto nobodys = sockets::peer_socket(fromNobody.fd());
    ASSERT_TRUE(nobodys) << nobodys.error().message();
    EXPECT_EQ(nobodys->uid, kNobody);
    EXPECT_NE(nobodys->inode, endpoint_inode(ours.fd()));
    auto gone = sockets::peer_socket(fromLeaving.fd());
    ASSERT_FALSE(gone) << "round " << round << ": owner " << gone->uid;
    auto own = sockets::peer_socket(fromUs.fd());
    ASSERT_TRUE(own) << own.error().message();
    EXPECT_EQ(own->uid, 0u);
    EXPECT_EQ(own->inode, endpoint_inode(ours.fd()));
    EXPECT_FALSE(sockets::peer_socket(server.fd())) << "a listener has no peer";
  }
}

// A child tied to this process (as the service starts its engines) is told
// by its sockets' group, whatever else is connected.
TEST(SocketOwnerAsRoot, TellsATiedChildsSocketsByTheirGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make control groups";
  Socket server = listen_on("127.0.0.1");
  ASSERT_GE(server.fd(), 0);
  const uint16_t port = endpoint_of(server.fd()).port;
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.args = {"-c", "import socket, sys, time\ns = socket.create_connection(('127.0.0.1', " + std::to_string(port) +
                         "))\ntime.sleep(30)\n"};
  spec.end_with_parent = true;
  auto child = platform::ChildProcess::start(spec);
  ASSERT_TRUE(child) << child.error().message();
  Socket fromChild(accept(server.fd(), nullptr, nullptr));
  ASSERT_GE(fromChild.fd(), 0);
  Socket ours = platform::testing::connect_to("127.0.0.1", port);
  Socket fromUs(accept(server.fd(), nullptr, nullptr));
  ASSERT_GE(fromUs.fd(), 0);

  auto childs = sockets::peer_socket(fromChild.fd());
  auto own = sockets::peer_socket(fromUs.fd());
  ASSERT_TRUE(childs && own);
  if (childs->group == own->group) GTEST_SKIP() << "no control group of its own could be made here";
  EXPECT_NE(childs->group, 0u);
  const pid_t pid = (*child)->pid();
  EXPECT_TRUE(sockets::process_holds_socket(pid, *childs));
  EXPECT_FALSE(sockets::process_holds_socket(pid, *own));
  // The descriptor scan agrees.
  EXPECT_TRUE(sockets::process_holds_socket(pid, childs->inode));
  EXPECT_FALSE(sockets::process_holds_socket(pid, own->inode));

  std::ifstream groups("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line, path;
  while (std::getline(groups, line)) {
    if (line.starts_with("0::")) path = line.substr(3);
  }
  ASSERT_FALSE(path.empty());
  (*child)->kill();
  (*child)->wait();
  // The group goes with the child: nothing is left in the hierarchy.
  std::ifstream mounts("/proc/self/mountinfo");
  bool left = false;
  for (std::string m; std::getline(mounts, m);) {
    size_t dash = m.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(m);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    left = left || std::filesystem::exists(point + path);
  }
  EXPECT_FALSE(left) << path;
  // A process that was never tied is scanned: its sockets are still found.
  EXPECT_FALSE(sockets::process_holds_socket(getpid(), *childs));
  EXPECT_TRUE(sockets::process_holds_socket(getpid(), sockets::PeerSocket{0, endpoint_inode(ours.fd()), 0}));
}

}  // namespace
