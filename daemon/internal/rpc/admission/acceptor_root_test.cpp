// The service's own accept loop: the bounds on connections, their release
// when either side closes, and a full descriptor table. Root: the server
// admits only the administrator.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "acceptor.h"
#include "caller_check.h"
#include "rate_limited_log.h"
#include "http2_flood_counter.h"
#include "rpc/testing/test_server.h"

namespace korvald::rpc::admission {
namespace {

using namespace std::chrono;
using testing::eventually;
using testing::TestServer;

class AcceptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

int unconnected() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool connectTo(int fd, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// Whether the server closed `fd` within `wait` (end of stream or reset);
// what it sent before is read and dropped.
bool closedByServer(int fd, milliseconds wait) {
  for (auto end = steady_clock::now() + wait; steady_clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
  }
  return false;
}

bool getStatus(const TestServer& server) {
  grpc::ClientContext ctx;
  ctx.set_deadline(system_clock::now() + seconds(5));
  StatusResponse reply;
  return server.stub()->GetStatus(&ctx, StatusRequest(), &reply).ok();
}

TEST(ConnectionLimits, FollowTheDescriptorLimit) {
  const struct {
    size_t descriptors, total, perAccount, refusing, others;
  } cases[] = {
      {1024, 128, 32, 32, 112},  // the usual limit: the defaults
      {256, 28, 28, 16, 12},     // room for four descriptors per admitted connection
      {64, 7, 7, 4, 0},          // tiny: half for connections, all the administrator's
  };
  for (const auto& c : cases) {
    ConnectionLimits l = limitsFor(c.descriptors);
    EXPECT_EQ(l.total, c.total) << c.descriptors;
    EXPECT_EQ(l.perAccount, c.perAccount) << c.descriptors;
    EXPECT_EQ(l.refusingTotal, c.refusing) << c.descriptors;
    // The administrator's reserve is kept at every limit.
    EXPECT_EQ(l.othersTotal, c.others) << c.descriptors;
    EXPECT_GE(l.total - l.othersTotal, std::min(l.total, kAdministratorReserve)) << c.descriptors;
    // Room is left for everything else of the service.
    EXPECT_LE(kDescriptorsPerConnection * l.total + l.refusingTotal, c.descriptors - std::min<size_t>(128, c.descriptors / 2))
        << c.descriptors;
  }
}

TEST_F(AcceptorTest, AnAccountsConnectionsAreBoundedAndReleasedWhenTheyClose) {
  TestServer server;
  ASSERT_NE(server.port, 0);
  const size_t limit = limitsFor(1024).perAccount;
  std::vector<int> held;
  for (size_t i = 0; i < limit; ++i) {
    held.push_back(unconnected());
    ASSERT_TRUE(connectTo(held.back(), server.port));
  }
  ASSERT_TRUE(eventually([&] { return server.srv->admittedConnectionsForTesting() == limit; }))
      << server.srv->admittedConnectionsForTesting();
  // One more of the same account is closed at once.
  int extra = unconnected();
  ASSERT_TRUE(connectTo(extra, server.port));
  EXPECT_TRUE(closedByServer(extra, milliseconds(3000)));
  ::close(extra);
  EXPECT_EQ(server.logged("RPC connection closed: too many connections").size(), 1u);
  EXPECT_EQ(server.srv->admittedConnectionsForTesting(), limit);

  for (int fd : held) ::close(fd);
  EXPECT_TRUE(eventually([&] { return server.srv->admittedConnectionsForTesting() == 0; }))
      << server.srv->admittedConnectionsForTesting();
  // Served again once the service has released all that the closed
  // connections held, which on a loaded machine may come after the count
  // above is zero.
  EXPECT_TRUE(eventually([&] { return getStatus(server); }));
}

// A listening socket on a loopback port the system picks, and the port.
platform::UniqueFd loopbackListener(uint16_t& port) {
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener.get(), 64) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return {};
  }
  port = ntohs(sa.sin_port);
  return listener;
}

TEST_F(AcceptorTest, AnAccountsNewConnectionsAreBoundedButNotTheAdministrators) {
  uint16_t port = 0;
  platform::UniqueFd listener = loopbackListener(port);
  ASSERT_TRUE(listener);

  auto entries = std::make_shared<std::vector<logging::MemorySink::Entry>>();
  auto entriesLock = std::make_shared<std::mutex>();
  logging::Logger log;
  log.set_sink(std::make_unique<logging::MemorySink>(entries, entriesLock));
  auto tooFast = [&] {
    std::lock_guard lock(*entriesLock);
    return std::count_if(entries->begin(), entries->end(), [](const logging::MemorySink::Entry& e) {
      return e.message == "RPC connection closed: too many new connections" && testing::field(e, "uid") == TestServer::kMember;
    });
  };
  // No allowance comes back during the test, so what it sees does not
  // depend on how fast the machine is.
  ConnectionLimits limits;
  limits.newPerSecond = 0;
  limits.newBurst = 3;
  std::mutex mu;
  std::vector<std::pair<platform::UniqueSocket, platform::AccountId>> handed;
  auto handedOf = [&](platform::AccountId uid) {
    std::lock_guard lock(mu);
    return std::count_if(handed.begin(), handed.end(), [&](const auto& h) { return h.second == uid; });
  };
  Acceptor acceptor(std::move(listener), std::make_shared<const CallerCheck>("nogroup", nullptr),
                    [&](platform::UniqueSocket fd, platform::AccountId uid) {
                      std::lock_guard lock(mu);
                      handed.emplace_back(std::move(fd), uid);
                    },
                    limits, std::make_shared<RateLimitedLog>(log));
  ASSERT_TRUE(acceptor.started());

  // The member's first three are handed on, also once they have closed;
  // the rest are closed before the framework sees them.
  for (int i = 0; i < 3; ++i) {
    int fd = testing::connectAs(TestServer::kMember, port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(eventually([&] { return handedOf(TestServer::kMember) == i + 1; })) << i;
    ::close(fd);
  }
  for (int i = 0; i < 2; ++i) {
    int fd = testing::connectAs(TestServer::kMember, port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closedByServer(fd, milliseconds(5000))) << i;
    ::close(fd);
  }
  EXPECT_EQ(tooFast(), 2);
  // The administrator's are never held to it.
  std::vector<int> administrator;
  for (int i = 0; i < 8; ++i) administrator.push_back(testing::connectAs(0, port));
  EXPECT_TRUE(eventually([&] { return handedOf(0) == 8; })) << handedOf(0);
  EXPECT_EQ(handedOf(TestServer::kMember), 3);
  EXPECT_EQ(tooFast(), 2);
  acceptor.stop();
  for (int fd : administrator) ::close(fd);
}

TEST_F(AcceptorTest, AConnectionPastTheAllowanceIsHeldUnreadInTheAccountsSlotsThenClosed) {
  uint16_t port = 0;
  platform::UniqueFd listener = loopbackListener(port);
  ASSERT_TRUE(listener);
  ConnectionLimits limits;
  limits.newPerSecond = 0;
  limits.newBurst = 1;
  limits.refusingPerAccount = 2;
  limits.turnedAwayTime = seconds(5);
  std::atomic<int> handed = 0;
  logging::Logger log;
  Acceptor acceptor(std::move(listener), std::make_shared<const CallerCheck>("nogroup", nullptr),
                    [&](platform::UniqueSocket, platform::AccountId) { ++handed; }, limits,
                    std::make_shared<RateLimitedLog>(log));
  ASSERT_TRUE(acceptor.started());
  int first = testing::connectAs(TestServer::kMember, port);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(eventually([&] { return handed == 1; }));

  // Past the allowance: two are held in the account's two slots, the next
  // is closed at once, and the held ones only at their time.
  const auto start = steady_clock::now();
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) held.push_back(testing::connectAs(TestServer::kMember, port));
  int beyond = testing::connectAs(TestServer::kMember, port);
  ASSERT_GE(beyond, 0);
  EXPECT_TRUE(closedByServer(beyond, milliseconds(4000)));
  for (int fd : held) {
    ASSERT_GE(fd, 0);
    const std::string bytes(4096, 'x');
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "closed before its time";
  }
  for (int fd : held) {
    EXPECT_TRUE(closedByServer(fd, milliseconds(20000)));
    ::close(fd);
  }
  EXPECT_GE(steady_clock::now() - start, limits.turnedAwayTime);
  EXPECT_EQ(handed, 1);
  ::close(beyond);
  ::close(first);
}

TEST_F(AcceptorTest, AConnectionTheFrameworkClosesIsReleased) {
  TestServer server;
  int fd = unconnected();
  ASSERT_TRUE(connectTo(fd, server.port));
  ASSERT_TRUE(eventually([&] { return server.srv->admittedConnectionsForTesting() == 1; }));
  // Not HTTP/2: the framework ends the connection on its side.
  const std::string garbage = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL), static_cast<ssize_t>(garbage.size()));
  EXPECT_TRUE(closedByServer(fd, milliseconds(5000)));
  EXPECT_TRUE(eventually([&] { return server.srv->admittedConnectionsForTesting() == 0; }))
      << server.srv->admittedConnectionsForTesting();
  ::close(fd);
}

TEST_F(AcceptorTest, AFullDescriptorTableDoesNotStopAccepting) {
  TestServer server;
  ASSERT_TRUE(getStatus(server));
  std::vector<int> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(unconnected());

  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  int highest = ::fcntl(0, F_DUPFD, 0);
  ::close(highest);
  rlimit low = before;
  low.rlim_cur = static_cast<rlim_t>(highest + 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  // The table is full: each connection is taken off the queue and closed.
  int closed = 0;
  for (int fd : clients) {
    if (connectTo(fd, server.port) && closedByServer(fd, milliseconds(3000))) ++closed;
  }
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  for (int fd : clients) ::close(fd);

  EXPECT_EQ(closed, static_cast<int>(clients.size()));
  EXPECT_FALSE(server.logged("RPC connection closed: no descriptor left").empty());
  // And once there is room again, calls are served.
  EXPECT_TRUE(eventually([&] { return getStatus(server); }));
}

TEST_F(AcceptorTest, OneConnectionCarriesABoundedNumberOfCallsAtOnce) {
  constexpr int kMaxStreamsPerConnection = static_cast<int>(kMaxOpenStreams);
  TestServer server;
  auto stub = server.stub();  // one channel, one connection
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<StatusUpdate>>> readers;
  for (int i = 0; i < kMaxStreamsPerConnection; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    readers.push_back(stub->StreamStatus(contexts.back().get(), StatusRequest()));
  }
  auto subscribes = [&] { return server.tunnel->with([](testing::FakeTunnel& t) { return t.subscribes; }); };
  ASSERT_TRUE(eventually([&] { return subscribes() == kMaxStreamsPerConnection; })) << subscribes();
  // One more waits for a free stream: starting it blocks until then.
  grpc::ClientContext waitingCtx;
  std::unique_ptr<grpc::ClientReader<StatusUpdate>> waiting;
  std::thread starter([&] { waiting = stub->StreamStatus(&waitingCtx, StatusRequest()); });
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(subscribes(), kMaxStreamsPerConnection) << "a call beyond the bound was started";
  // When one ends, the waiting one starts.
  contexts.front()->TryCancel();
  readers.front()->Finish();
  EXPECT_TRUE(eventually([&] { return subscribes() == kMaxStreamsPerConnection + 1; })) << subscribes();
  starter.join();
  waitingCtx.TryCancel();
  waiting->Finish();
  for (size_t i = 1; i < contexts.size(); ++i) {
    contexts[i]->TryCancel();
    readers[i]->Finish();
  }
}

}  // namespace
}  // namespace korvald::rpc::admission
