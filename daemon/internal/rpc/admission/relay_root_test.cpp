// The relay under real clients of an admitted account other than the
// administrator (whose connections are not relayed): a call refused by its
// account's bound leaves its connection and the other calls on it working,
// and a client that never acknowledges the server's settings still cannot
// open more streams than the framework advertises, and the request bytes an
// account's connections leave unanswered are bounded over all of them. Root: the clients' sockets
// are made as that account.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rpc/testing/test_server.h"
#include "http2_flood_counter.h"

namespace korvald::rpc::admission {
namespace {

using namespace std::chrono;
using testing::eventually;
using testing::TestServer;

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

grpc::Status getStatus(Korvald::Stub& stub) {
  grpc::ClientContext ctx;
  ctx.set_deadline(system_clock::now() + seconds(10));
  StatusResponse reply;
  return stub.GetStatus(&ctx, StatusRequest(), &reply);
}

TEST_F(RelayTest, ACallBeyondTheAccountsBoundIsRefusedAndItsConnectionGoesOn) {
  TestServer server(TestServer::admittingMember(), seconds(10), TestServer::small(2));
  ASSERT_NE(server.port, 0);
  auto stub = Korvald::NewStub(server.channelAs(TestServer::kMember));  // one connection
  grpc::ClientContext first, second;
  auto stream1 = stub->StreamStatus(&first, StatusRequest());
  auto stream2 = stub->StreamStatus(&second, StatusRequest());
  auto subscribers = [&] { return server.tunnel->subscriberCount(); };
  ASSERT_TRUE(eventually([&] { return subscribers() == 2; })) << subscribers();

  // The third call of the account, on the same connection, is refused by
  // name, twice; a refused ConnectTunnel does nothing.
  for (int i = 0; i < 2; ++i) {
    grpc::Status refused = getStatus(*stub);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(refused.error_message(), "too many calls in progress: at most 2 calls of one account at once");
  }
  {
    grpc::ClientContext ctx;
    ConnectRequest req;
    req.set_raw_config("{}");
    ConnectResponse reply;
    EXPECT_EQ(stub->ConnectTunnel(&ctx, req, &reply).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_TRUE(server.tunnel->with([](testing::FakeTunnel& t) { return t.connects.empty(); }));
  }

  // The administrator's calls are held by no account's bound.
  auto administrator = server.stub();
  {
    grpc::ClientContext third, fourth;
    auto stream3 = administrator->StreamStatus(&third, StatusRequest());
    auto stream4 = administrator->StreamStatus(&fourth, StatusRequest());
    ASSERT_TRUE(eventually([&] { return subscribers() == 4; })) << subscribers();
    EXPECT_TRUE(getStatus(*administrator).ok());
    third.TryCancel();
    fourth.TryCancel();
    stream3->Finish();
    stream4->Finish();
    ASSERT_TRUE(eventually([&] { return subscribers() == 2; })) << subscribers();
  }

  // The streams opened before still carry updates: the connection never
  // ended.
  tunnel::StatusEvent ev;
  ev.State = tunnel::State::Connected;
  ev.Message = "after the refusals";
  server.tunnel->emit(ev);
  StatusUpdate update;
  ASSERT_TRUE(stream1->Read(&update));
  EXPECT_EQ(update.message(), "after the refusals");
  ASSERT_TRUE(stream2->Read(&update));
  EXPECT_EQ(update.message(), "after the refusals");

  // Once one stream ends, the next call on the same connection is served.
  first.TryCancel();
  stream1->Finish();
  EXPECT_TRUE(eventually([&] { return getStatus(*stub).ok(); }));
  // A call started in place of one the client has just reset is served,
  // also before the framework has ended the reset one.
  auto subscribes = [&] { return server.tunnel->with([](testing::FakeTunnel& t) { return t.subscribes; }); };
  for (int i = 0; i < 20; ++i) {
    const auto before = subscribes();
    grpc::ClientContext ctx;
    auto stream = stub->StreamStatus(&ctx, StatusRequest());
    ASSERT_TRUE(eventually([&] { return subscribes() == before + 1; })) << i;
    ctx.TryCancel();
    stream->Finish();
    grpc::Status status = getStatus(*stub);
    EXPECT_TRUE(status.ok()) << i << ": " << status.error_message();
  }

  // The member's connection and the administrator's.
  EXPECT_EQ(server.srv->admittedConnectionsForTesting(), 2u);
  EXPECT_TRUE(server.logged("RPC connection closed: it broke the HTTP/2 bounds").empty());
  second.TryCancel();
  stream2->Finish();
}

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload = "") {
  std::string h(9, '\0');
  h[0] = static_cast<char>(payload.size() >> 16);
  h[1] = static_cast<char>(payload.size() >> 8);
  h[2] = static_cast<char>(payload.size());
  h[3] = static_cast<char>(type);
  h[4] = static_cast<char>(flags);
  for (int i = 0; i < 4; ++i) h[5 + i] = static_cast<char>(stream >> (24 - 8 * i));
  return h + payload;
}

// A literal header field never added to the table, its name by static
// table index (or given, when 0).
std::string literal(uint8_t index, const std::string& value, const std::string& name = "") {
  std::string out(1, static_cast<char>(index));
  if (index == 0) out += static_cast<char>(name.size()) + name;
  return out + static_cast<char>(value.size()) + value;
}

// A GetStatus call's header block: POST, http, :path, :authority,
// content-type (index 31, written with the 4-bit prefix), te.
const std::string kRequest = std::string("\x83\x86") + literal(4, "/korvald.Korvald/GetStatus") +
                             literal(1, "127.0.0.1") + std::string("\x0f\x10") +
                             static_cast<char>(16) + "application/grpc" + literal(0, "trailers", "te");

// Whether the server closed `fd` within `wait`; reads what it sends until
// then, and sets `pingAnswered` when a PING acknowledgement came.
bool closedByServer(int fd, milliseconds wait, bool* pingAnswered = nullptr) {
  std::string in;
  for (auto end = steady_clock::now() + wait; steady_clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    if (n > 0) in.append(buf, static_cast<size_t>(n));
    // The frames so far: a PING with the ACK flag is what the caller waits for.
    for (size_t at = 0; at + 9 <= in.size();) {
      size_t length = static_cast<unsigned char>(in[at]) << 16 | static_cast<unsigned char>(in[at + 1]) << 8 |
                      static_cast<unsigned char>(in[at + 2]);
      if (in[at + 3] == 0x6 && (in[at + 4] & 1) && pingAnswered) {
        *pingAnswered = true;
        return false;
      }
      at += 9 + length;
    }
  }
  return false;
}

TEST_F(RelayTest, AClientThatNeverAcknowledgesSettingsOpensNoMoreThanTheBound) {
  TestServer server(TestServer::admittingMember());
  ASSERT_NE(server.port, 0);
  int fd = testing::connectAs(TestServer::kMember, server.port);
  ASSERT_GE(fd, 0);

  // The server's SETTINGS are never acknowledged; the streams' requests
  // never come, so each stays open.
  std::string bytes = std::string(Http2FloodCounter::kClientPreface) + frame(0x4, 0, 0);
  for (uint32_t i = 0; i < kMaxOpenStreams; ++i) bytes += frame(0x1, 0x4, 2 * i + 1, kRequest);
  bytes += frame(0x6, 0, 0, std::string(8, 'p'));
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  bool answered = false;
  EXPECT_FALSE(closedByServer(fd, milliseconds(10000), &answered));
  EXPECT_TRUE(answered) << "the connection should still be served at the bound";

  const std::string beyond = frame(0x1, 0x4, 2 * kMaxOpenStreams + 1, kRequest);
  ASSERT_EQ(::send(fd, beyond.data(), beyond.size(), MSG_NOSIGNAL), static_cast<ssize_t>(beyond.size()));
  EXPECT_TRUE(closedByServer(fd, milliseconds(10000)));
  ::close(fd);
  auto closed = server.logged("RPC connection closed: it broke the HTTP/2 bounds");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(testing::field(closed[0], "reason"), "too many streams open");

  // Other connections are served as before.
  auto stub = server.stub();
  EXPECT_TRUE(getStatus(*stub).ok());
}

// Sends `bytes` on `fd`, then a PING; true once the server acknowledged
// it (the relay counted and passed everything before it).
bool sendAndPing(int fd, const std::string& bytes) {
  const std::string out = bytes + frame(0x6, 0, 0, std::string(8, 'p'));
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return false;
  bool answered = false;
  return !closedByServer(fd, milliseconds(10000), &answered) && answered;
}

TEST_F(RelayTest, TheRequestBytesAnAccountLeavesUnansweredAreBoundedOverItsConnections) {
  // Each connection alone stays far within its own bound; the account's
  // two together reach theirs, and one byte more closes the connection
  // that sent it.
  Limits limits;
  limits.http2.unansweredRequestBytesPerAccount = 40000;
  TestServer server(TestServer::admittingMember(), seconds(10), limits);
  ASSERT_NE(server.port, 0);
  // A GetStatus whose request announces a message of 1 MiB, of which the
  // caller sends only part: the framework waits for the rest and answers
  // nothing, so every byte stays unanswered.
  auto unanswered = [](size_t bytes) {
    std::string body = std::string("\0\x00\x10\x00\x00", 5);
    body.resize(bytes, 'r');
    std::string out = frame(0x1, 0x4, 1, kRequest);
    for (size_t at = 0; at < body.size(); at += 10000) out += frame(0x0, 0, 1, body.substr(at, 10000));
    return out;
  };
  const std::string start = std::string(Http2FloodCounter::kClientPreface) + frame(0x4, 0, 0);
  int first = testing::connectAs(TestServer::kMember, server.port);
  int second = testing::connectAs(TestServer::kMember, server.port);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(sendAndPing(first, start + unanswered(20000)));
  ASSERT_TRUE(sendAndPing(second, start + unanswered(20000))) << "closed at the account's bound";
  EXPECT_TRUE(server.logged("RPC connection closed: it broke the HTTP/2 bounds").empty());

  const std::string beyond = frame(0x0, 0, 1, "r");
  ASSERT_EQ(::send(second, beyond.data(), beyond.size(), MSG_NOSIGNAL), static_cast<ssize_t>(beyond.size()));
  EXPECT_TRUE(closedByServer(second, milliseconds(10000)));
  ::close(second);
  auto closed = server.logged("RPC connection closed: it broke the HTTP/2 bounds");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(testing::field(closed[0], "reason"), "too many request bytes unanswered for the account");
  // The account's other connection goes on, also while the one cut off
  // still counts.
  EXPECT_TRUE(sendAndPing(first, ""));
  ::close(first);
}

}  // namespace
}  // namespace korvald::rpc::admission
