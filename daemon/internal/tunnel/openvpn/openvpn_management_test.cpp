// The service's end of the management interface against a scripted engine
// on loopback, and another process posing as the engine.
#include "tunnel/openvpn/openvpn_management.h"
#include "tunnel/openvpn/openvpn_reconnect.h"
#include "tunnel/openvpn/squatter_test_support.h"

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace korvald::tunnel::openvpn {
namespace {

using namespace std::chrono_literals;

// Plays the engine: connects to the service's listener from this process
// and, for each step, waits for a line from the service (when `expect` is
// set) and then writes `reply`. Keeps the connection open until the service
// closes it.
class ScriptedEngine {
 public:
  struct Step {
    std::string expect;
    std::string reply;
  };
  // The script runs on its own thread, so the test body can act as the service at the same time.
  ScriptedEngine(int port, std::vector<Step> steps) {
    thread_ = std::thread([this, port, steps = std::move(steps)] { serve(port, steps); });
  }
  ~ScriptedEngine() {
    // Joins here only when received() did not already join.
    if (thread_.joinable()) thread_.join();
  }
  /// Everything the service sent, once it closed the connection.
  std::string received() {
    // Blocks until serve ends, which is when the service closes the connection or a receive times
    // out.
    thread_.join();
    return received_;
  }

 private:
  void serve(int port, const std::vector<Step>& steps) {
    int fd = testing::connectToLoopback(port);
    if (fd < 0) return;
    // The 5 s receive limit keeps the thread from hanging forever if the service neither sends nor
    // closes.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[1024];
    for (const Step& step : steps) {
      // An expect is matched against everything received so far, not just new bytes. That is why a
      // later step expects "status 2\nstatus 2\n" to wait for the second command.
      while (!step.expect.empty() && received_.find(step.expect) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // On a timeout or close it stops waiting and sends the reply anyway.
        if (n <= 0) break;
        received_.append(buf, static_cast<size_t>(n));
      }
      ::send(fd, step.reply.data(), step.reply.size(), MSG_NOSIGNAL);
    }
    // Drains until the service closes, so received_ holds every byte the service sent.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) received_.append(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  std::string received_;
  std::thread thread_;
};

// Holds a listener on a system-chosen port and a logger writing into entries, so tests can check
// warnings.
struct Listening {
  std::unique_ptr<ManagementListener> listener;
  logging::Logger log;
  std::shared_ptr<std::vector<logging::MemorySink::Entry>> entries =
      std::make_shared<std::vector<logging::MemorySink::Entry>>();
  Listening() {
    auto made = ManagementListener::listen(0);
    if (made.ok()) listener = std::move(made.value());
    log.set_sink(std::make_unique<logging::MemorySink>(entries));
  }
  int port() const { return listener->port(); }
  platform::Result<std::unique_ptr<ManagementLink>> accept(const std::string& password,
                                                           std::chrono::milliseconds timeout = 2s) {
    // The scripted engine runs in this process, so this process's pid is the one accepted.
    auto link = listener->accept(::getpid(), timeout, platform::CancelScope::make(), log);
    if (!link.ok()) return link;
    (*link)->setDeadline(std::chrono::steady_clock::now() + timeout);
    if (auto in = (*link)->login(password); !in.ok()) return in.error();
    (*link)->setDeadline(std::nullopt);
    return link;
  }
};

// Sent at once by an interface without a password prompt; login leaves it buffered.
const std::string kGreeting = ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n";

TEST(ManagementQuery, LogsInAndReadsTheCounters) {
  Listening service;
  ScriptedEngine engine(service.port(),
                        {{"", "ENTER PASSWORD:"},
                         {"pw\n", "SUCCESS: password is correct\r\n" + kGreeting},
                         {"status 2\n",
                          ">PASSWORD:Need 'Auth' username/password\r\nOpenVPN STATISTICS\r\nUpdated,x\r\n"
                          "TCP/UDP read bytes, 1877 \r\nTCP/UDP write bytes,1841\r\nAuth read bytes,0\r\nEND\r\n"},
                         {"status 2\nstatus 2\n", "TCP/UDP read bytes,lots\r\nTCP/UDP write bytes,5\r\nEND\r\n"}});
  auto link = service.accept("pw");
  ASSERT_TRUE(link.ok()) << link.error().message();
  auto counters = queryOpenVPNStats(**link);
  ASSERT_TRUE(counters.ok()) << counters.error().message();
  EXPECT_EQ(counters->received, 1877u);
  EXPECT_EQ(counters->sent, 1841u);
  // A field that is no number counts 0.
  auto next = queryOpenVPNStats(**link);
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->received, 0u);
  EXPECT_EQ(next->sent, 5u);
  // Closing the link ends the engine's drain, so received() can return.
  link->reset();
  EXPECT_EQ(engine.received(), "pw\nstatus 2\nstatus 2\n");
  // No warning was logged for a connection from the engine itself.
  EXPECT_TRUE(service.entries->empty());
}

TEST(ManagementListener, AWrongPasswordIsAnError) {
  Listening service;
  // The expect "\n" matches the end of "wrong\n". The reply does not start with "SUCCESS:", so
  // login fails.
  ScriptedEngine engine(service.port(), {{"", "ENTER PASSWORD:"}, {"\n", "ERROR: bad password\r\n"}});
  EXPECT_FALSE(service.accept("wrong").ok());
}

TEST(ManagementListener, NoEngineIsAnErrorAtTheTimeLimit) {
  Listening service;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(service.accept("pw", 300ms).ok());
  // The error comes only after the full time limit, not at the first idle poll.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST(ManagementListener, AnotherProcessIsClosedUntoldAndTheEngineTaken) {
  Listening service;
  // Connects before the engine, so accept has to refuse it and wait on for the engine.
  testing::Squatter squatter(service.port());
  ASSERT_TRUE(squatter.connected());
  ScriptedEngine engine(service.port(), {{"", "ENTER PASSWORD:"},
                                         {"pw\n", "SUCCESS: password is correct\r\n" + kGreeting},
                                         {"state\n", "1797328249,CONNECTED,SUCCESS,10.8.0.2,127.0.0.1,1,,\r\nEND\r\n"}});
  auto link = service.accept("pw");
  ASSERT_TRUE(link.ok()) << link.error().message();
  EXPECT_TRUE(tryOpenVPNHandshake(**link, 1s).connected);
  auto outcome = squatter.outcome();
  // The refused connection received neither the prompt nor any command.
  EXPECT_EQ(outcome.sent, "") << "the squatter learnt nothing";
  EXPECT_TRUE(outcome.closed) << "the squatter's connection was closed";
  ASSERT_EQ(service.entries->size(), 1u);
  // Exactly one warning, for the one refused connection.
  EXPECT_EQ(service.entries->front().message, "refused a management connection from another process");
}

TEST(ManagementListener, ASilentInterfaceWaitsUntilCancelled) {
  Listening service;
  ScriptedEngine engine(service.port(), {{"", "ENTER PASSWORD:"}, {"pw\n", "SUCCESS: password is correct\r\n"},
                                         ScriptedEngine::Step{"never sent", ""}});
  auto scope = platform::CancelScope::make();
  auto link = service.listener->accept(::getpid(), 2s, scope, service.log);
  ASSERT_TRUE(link.ok()) << link.error().message();
  ASSERT_TRUE((*link)->login("pw").ok());
  auto query = std::async(std::launch::async, [&] { return queryOpenVPNStats(**link); });
  // The query has no deadline, so it is still waiting after 300 ms.
  EXPECT_EQ(query.wait_for(300ms), std::future_status::timeout);
  scope->cancel();
  // Cancelling the scope wakes await through the cancel descriptor, and the query fails promptly.
  ASSERT_EQ(query.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(query.get().ok());
}

TEST(ManagementHandshake, FindsConnectedAndTheAddressAndReadsToTheEnd) {
  Listening service;
  ScriptedEngine engine(service.port(),
                        {{"", kGreeting},
                         {"state\n", "1797328249,WAIT,,,,,,\r\nEND\r\n"},
                         {"state\nstate\n", "1797328249,CONNECTED,SUCCESS,10.8.0.2,127.0.0.1,21194,,\r\nEND\r\n"},
                         {"status 2\n", "TCP/UDP read bytes,7\r\nEND\r\n"}});
  auto link = service.accept("pw");
  ASSERT_TRUE(link.ok()) << link.error().message();
  HandshakeAttempt waiting = tryOpenVPNHandshake(**link, 1s);
  // A WAIT answer is read to END without a connection.
  EXPECT_FALSE(waiting.connected);
  HandshakeAttempt a = tryOpenVPNHandshake(**link, 1s);
  EXPECT_TRUE(a.connected);
  EXPECT_EQ(a.assignedIP, "10.8.0.2");
  EXPECT_EQ(a.since, "1797328249");
  auto counters = queryOpenVPNStats(**link);
  ASSERT_TRUE(counters.ok());
  // This holds only because the previous handshake consumed its answer through END.
  EXPECT_EQ(counters->received, 7u) << "the next answer is the command's own";
}

// A real-time notification of a new connection counts as the answer's line.
TEST(ManagementHandshake, TakesTheTimeOfANotifiedConnection) {
  Listening service;
  ScriptedEngine engine(service.port(),
                        {{"", kGreeting},
                         {"state\n", ">STATE:1797328300,CONNECTED,SUCCESS,10.8.0.6,127.0.0.1,21194,,\r\n"
                                     "1797328249,RECONNECTING,ping-restart,,,,,\r\nEND\r\n"}});
  auto link = service.accept("pw");
  ASSERT_TRUE(link.ok()) << link.error().message();
  HandshakeAttempt a = tryOpenVPNHandshake(**link, 1s);
  EXPECT_TRUE(a.connected);
  EXPECT_EQ(a.since, "1797328300");
  EXPECT_EQ(a.assignedIP, "10.8.0.6");
}

// The engine's connection that the service set up, and a new one: seen
// reconnecting, or with another time.
TEST(EngineConnections, TellsANewConnectionFromTheOneSetUp) {
  EngineConnections connections;
  // Before any setUp, a time is not new.
  EXPECT_FALSE(connections.isNew("100", false)) << "the first one seen is the handshake's";
  connections.setUp("100");
  EXPECT_FALSE(connections.isNew("100", false));
  // A reconnect flag makes even the set-up time new.
  EXPECT_TRUE(connections.isNew("100", true));
  // A different time alone is also new.
  EXPECT_TRUE(connections.isNew("160", false));
  connections.setUp("160");
  EXPECT_FALSE(connections.isNew("160", false));
}

TEST(ManagementHandshake, ASilentInterfaceEndsAtTheDeadline) {
  Listening service;
  ScriptedEngine engine(service.port(), {{"", kGreeting}, {"never sent", ""}});
  auto link = service.accept("pw");
  ASSERT_TRUE(link.ok()) << link.error().message();
  auto started = std::chrono::steady_clock::now();
  // The silent interface leaves readLine waiting until the link deadline ends it.
  HandshakeAttempt a = tryOpenVPNHandshake(**link, 300ms);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(a.connected);
  EXPECT_GE(took, 300ms);
  // The upper bound shows the deadline, not the engine's 5 s receive limit, ended the wait.
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace korvald::tunnel::openvpn
