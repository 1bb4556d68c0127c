#include "platform/socket_owner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parse_endpoint.h"
#include "socket_test_support.h"

namespace {

namespace sockets = platform::sockets;
using platform::testing::connect_to;
using platform::testing::endpoint_of;
using platform::testing::listen_on;
using platform::testing::Socket;

TEST(SocketOwner, ParsesTheEndpointFormsOfGrpc) {
  const struct {
    const char* text;
    const char* ip;
    uint16_t port;
  } valid[] = {
      {"127.0.0.1:5000", "127.0.0.1", 5000},       {"[::1]:5000", "::1", 5000},
      {"ipv4:127.0.0.1:50051", "127.0.0.1", 50051}, {"ipv6:[::1]:65535", "::1", 65535},
      {"ipv6:%5B::1%5D:1", "::1", 1},               {"ipv6:[::ffff:127.0.0.1]:80", "::ffff:127.0.0.1", 80},
      {"[0:0:0:0:0:0:0:1]:7", "::1", 7},
  };
  for (const auto& c : valid) {
    auto e = sockets::parse_endpoint(c.text);
    ASSERT_TRUE(e) << c.text << ": " << e.error().message();
    EXPECT_EQ(e->ip, c.ip) << c.text;
    EXPECT_EQ(e->port, c.port) << c.text;
  }
  for (const char* text : {"", "127.0.0.1", "127.0.0.1:", ":5000", "127.0.0.1:0", "127.0.0.1:65536",
                           "127.0.0.1:5x", "127.0.0.1:+5", "::1:5000", "[::1:5000", "[::1]5000",
                           "ipv4:[::1]:5000", "ipv6:127.0.0.1:5000", "localhost:5000", "unix:/tmp/s",
                           "[fe80::1%lo]:5000", "1.2.3.4.5:80"}) {
    auto e = sockets::parse_endpoint(text);
    ASSERT_FALSE(e) << text << " parsed as " << e->ip << " " << e->port;
    EXPECT_EQ(e.error().message(), std::string("invalid endpoint: \"") + text + "\"");
  }
}

class SocketOwnerOnLoopback : public ::testing::TestWithParam<const char*> {};

TEST_P(SocketOwnerOnLoopback, FindsTheListenerAndThePeerOfAConnection) {
  const std::string ip = GetParam();
  Socket listener = listen_on(ip);
  if (listener.fd() < 0) GTEST_SKIP() << "cannot listen on " << ip;
  auto at = endpoint_of(listener.fd());

  auto owner = sockets::listener_owner(at);
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(*owner, geteuid());

  Socket client = connect_to(ip, at.port);
  Socket served(accept(listener.fd(), nullptr, nullptr));
  auto peer = sockets::peer_owner(endpoint_of(served.fd()), endpoint_of(served.fd(), true));
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(*peer, geteuid());
}

INSTANTIATE_TEST_SUITE_P(Families, SocketOwnerOnLoopback, ::testing::Values("127.0.0.1", "::1"));

// An IPv4 client of a dual-stack listener: the server sees IPv4-mapped
// addresses while the client's row is in the IPv4 table.
TEST(SocketOwner, MatchesIpv4MappedAddresses) {
  Socket listener = listen_on("::", true);
  if (listener.fd() < 0) GTEST_SKIP() << "no IPv6 here";
  uint16_t port = endpoint_of(listener.fd()).port;

  auto owner = sockets::listener_owner({"127.0.0.1", port});
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(*owner, geteuid());

  Socket client = connect_to("127.0.0.1", port);
  Socket served(accept(listener.fd(), nullptr, nullptr));
  auto local = endpoint_of(served.fd());
  auto remote = endpoint_of(served.fd(), true);
  ASSERT_EQ(local.ip, "::ffff:127.0.0.1");
  auto peer = sockets::peer_owner(local, remote);
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(*peer, geteuid());
  auto as_v4 = sockets::peer_owner({"127.0.0.1", local.port}, {"127.0.0.1", remote.port});
  ASSERT_TRUE(as_v4) << as_v4.error().message();
  EXPECT_EQ(*as_v4, geteuid());
}

TEST(SocketOwner, NoListenerIsAnError) {
  uint16_t port;
  {
    Socket gone = listen_on("127.0.0.1");
    port = endpoint_of(gone.fd()).port;
  }
  auto owner = sockets::listener_owner({"127.0.0.1", port});
  ASSERT_FALSE(owner) << *owner;
  EXPECT_EQ(owner.error().message(), "no listener on 127.0.0.1:" + std::to_string(port));
}

// When the peer has closed, its socket lingers without an owner (orphaned,
// then TIME_WAIT) and shows uid 0; that must never pass as the
// administrator's.
TEST(SocketOwner, AClosedPeerHasNoOwner) {
  Socket listener = listen_on("127.0.0.1");
  Socket client = connect_to("127.0.0.1", endpoint_of(listener.fd()).port);
  Socket served(accept(listener.fd(), nullptr, nullptr));
  auto local = endpoint_of(served.fd());
  auto remote = endpoint_of(served.fd(), true);
  client.reset();
  auto orphaned = sockets::peer_owner(local, remote);
  EXPECT_FALSE(orphaned) << "owner " << *orphaned;
  served.reset();
  auto time_wait = sockets::peer_owner(local, remote);
  ASSERT_FALSE(time_wait) << "owner " << *time_wait;
  EXPECT_THAT(time_wait.error().message(), ::testing::StartsWith("no local socket for peer 127.0.0.1:"));
}

}  // namespace
