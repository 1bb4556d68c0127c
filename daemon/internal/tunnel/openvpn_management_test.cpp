// The management client against a scripted loopback peer.
#include "tunnel/openvpn_management.h"
#include "tunnel/free_port.h"
#include "tunnel/loopback_listener_test_support.h"

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace korvald::tunnel {
namespace {

using namespace std::chrono_literals;

// Accepts one connection; for each step waits for a line from the client
// (when `expect` is set) and then writes `reply`. Keeps the connection open
// until the client closes it.
class ScriptedPeer {
 public:
  struct Step {
    std::string expect;
    std::string reply;
  };
  // The socket is already listening before the thread starts, so a client that dials at once is
  // queued rather than refused.
  explicit ScriptedPeer(std::vector<Step> steps) {
    listen_ = testing::listenOnLoopback(port_);
    thread_ = std::thread([this, steps = std::move(steps)] { serve(steps); });
  }
  ~ScriptedPeer() {
    ::shutdown(listen_, SHUT_RDWR);
    // Shutting the listener down first wakes an accept4 that never got a client, so this join
    // cannot hang.
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  /// Everything the client sent, once it closed the connection.
  std::string received() {
    // Joining waits until serve has seen the client's close, so received_ is complete and no
    // longer written; the destructor then finds the thread not joinable.
    thread_.join();
    return received_;
  }

 private:
  void serve(const std::vector<Step>& steps) {
    // Only one client is served; a failed accept, such as after the shutdown in the destructor,
    // ends the thread with nothing received.
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char buf[1024];
    for (const Step& step : steps) {
      // The expected text is searched for in everything received so far, so several client lines
      // arriving in one recv still satisfy later steps. An empty expect replies at once, which is
      // how a prompt or greeting goes first.
      while (!step.expect.empty() && received_.find(step.expect) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // On the client's close or an error the step stops waiting but still sends its reply.
        if (n <= 0) break;
        received_.append(buf, static_cast<size_t>(n));
      }
      ::send(fd, step.reply.data(), step.reply.size(), MSG_NOSIGNAL);
    }
    // Keeps reading until the client closes, so the client, not the peer, ends the exchange.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) received_.append(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  int listen_ = -1;
  int port_ = 0;
  std::string received_;
  std::thread thread_;
};

const std::string kGreeting = ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n";

TEST(ManagementQuery, LogsInAndReadsTheCounters) {
  // The read field is padded (" 1877 ") yet must give 1877. A second read line after END must be
  // ignored, or received would be 9.
  ScriptedPeer peer({{"", "ENTER PASSWORD:"},
                     {"pw\n", "SUCCESS: password is correct\r\n" + kGreeting},
                     {"status 2\n",
                      "OpenVPN STATISTICS\r\nUpdated,x\r\nTCP/UDP read bytes, 1877 \r\nTCP/UDP write bytes,1841\r\n"
                      "Auth read bytes,0\r\nEND\r\nTCP/UDP read bytes,9\r\n"}});
  auto counters = queryOpenVPNStats(peer.port(), "pw", 1s, platform::CancelScope::make());
  ASSERT_TRUE(counters.ok()) << counters.error().message();
  EXPECT_EQ(counters->received, 1877u);
  EXPECT_EQ(counters->sent, 1841u);
  // The client sends exactly the password line and the command, nothing more.
  EXPECT_EQ(peer.received(), "pw\nstatus 2\n");
}

TEST(ManagementQuery, AFieldThatIsNoNumberCountsZero) {
  // No password prompt: the greeting comes at once, so login has nothing to answer.
  ScriptedPeer peer({{"", kGreeting}, {"status 2\n", "TCP/UDP read bytes,lots\r\nTCP/UDP write bytes,5\r\nEND\r\n"}});
  auto counters = queryOpenVPNStats(peer.port(), "unused", 1s, platform::CancelScope::make());
  ASSERT_TRUE(counters.ok());
  EXPECT_EQ(counters->received, 0u);
  EXPECT_EQ(counters->sent, 5u);
}

TEST(ManagementQuery, AWrongPasswordIsAnError) {
  // The peer answers the first line feed it sees, so the password line draws the error reply.
  ScriptedPeer peer({{"", "ENTER PASSWORD:"}, {"\n", "ERROR: bad password\r\n"}});
  EXPECT_FALSE(queryOpenVPNStats(peer.port(), "wrong", 1s, platform::CancelScope::make()).ok());
}

TEST(ManagementQuery, NothingListeningIsAnError) {
  // A port that was free a moment ago, so the connect is refused.
  auto port = getFreePort();
  ASSERT_TRUE(port.ok());
  EXPECT_FALSE(queryOpenVPNStats(*port, "pw", 1s, platform::CancelScope::make()).ok());
}

TEST(ManagementQuery, ASilentInterfaceWaitsUntilCancelled) {
  // The peer sends nothing and waits for text that never comes, leaving the client waiting to
  // read.
  ScriptedPeer peer({ScriptedPeer::Step{"never sent", ""}});
  auto scope = platform::CancelScope::make();
  auto query = std::async(std::launch::async, [&] { return queryOpenVPNStats(peer.port(), "pw", 1s, scope); });
  // Still pending after 300 ms: the 1 s dial timeout does not bound the reads that follow the
  // connect.
  EXPECT_EQ(query.wait_for(300ms), std::future_status::timeout);
  scope->cancel();
  // Cancelling the scope must end the wait well within 2 s and yield an error.
  ASSERT_EQ(query.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(query.get().ok());
}

TEST(ManagementHandshake, FindsConnectedAndTheAddress) {
  ScriptedPeer peer({{"", "ENTER PASSWORD:"},
                     {"pw\n", "SUCCESS: password is correct\r\n" + kGreeting},
                     {"state\n", "1797328249,CONNECTED,SUCCESS,10.8.0.2,127.0.0.1,21194,,\r\nEND\r\n"}});
  HandshakeAttempt a = tryOpenVPNHandshake(peer.port(), "pw", 1s, 1s, platform::CancelScope::make());
  EXPECT_TRUE(a.reached);
  EXPECT_TRUE(a.connected);
  EXPECT_EQ(a.assignedIP, "10.8.0.2");
}

TEST(ManagementHandshake, EndBeforeConnectedIsNoHandshake) {
  // END arrives before any CONNECTED,SUCCESS, so the interface was reached but no connection is
  // reported.
  ScriptedPeer peer({{"", kGreeting}, {"state\n", "1797328249,WAIT,,,,,,\r\nEND\r\n"}});
  HandshakeAttempt a = tryOpenVPNHandshake(peer.port(), "pw", 1s, 1s, platform::CancelScope::make());
  EXPECT_TRUE(a.reached);
  EXPECT_FALSE(a.connected);
}

TEST(ManagementHandshake, ASilentInterfaceEndsAtTheDeadline) {
  ScriptedPeer peer({ScriptedPeer::Step{"never sent", ""}});
  auto started = std::chrono::steady_clock::now();
  // With a silent peer and a 300 ms deadline, the attempt must last at least that long, end well
  // before 2 s and still count as reached.
  HandshakeAttempt a = tryOpenVPNHandshake(peer.port(), "pw", 1s, 300ms, platform::CancelScope::make());
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(a.reached);
  EXPECT_FALSE(a.connected);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace korvald::tunnel
