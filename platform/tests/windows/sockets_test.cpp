/*
 * Tests the socket and network helpers against real loopback traffic within this process.
 * connect_on builds a listener, a client and the accepted server socket for IPv4 through
 * listen_loopback, or for IPv6 with raw calls. It then pushes one byte through the pair and
 * records both endpoints. The owner tests look the pair up in the system's TCP tables, and other
 * tests read interface counters, local addresses and Internet option calls. Tests that depend on
 * behaviour Wine lacks skip themselves there.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/interface_table.h"
#include "platform/internet_settings.h"
#include "platform/local_addresses.h"
#include "platform/loopback_listener.h"
#include "platform/socket_owner.h"
#include "platform/socket_process.h"
#include "windows_test_support.h"

namespace {

namespace sockets = platform::sockets;
using ::testing::HasSubstr;

// A connection on loopback between two sockets of this process.
struct Connection {
  // The listener stays open for the life of the connection so listener lookups and listener-based
  // checks can use it.
  platform::UniqueSocket listener, client, server;
  sockets::Endpoint client_end, server_end;
};

Connection connect_on(int family) {
  Connection c;
  const char* ip = family == AF_INET ? "127.0.0.1" : "::1";
  if (family == AF_INET) {
    // Port 0 lets the system choose a free port, which listen_loopback reports in l.port.
    auto l = sockets::listen_loopback(0);
    EXPECT_TRUE(l.fd) << l.step << " " << l.error;
    c.listener = std::move(l.fd);
    c.server_end = {ip, l.port};
  } else {
    // The IPv6 listener is built with raw calls whose results go unchecked; a failure surfaces at
    // the connect expectation.
    c.listener = platform::UniqueSocket(::socket(AF_INET6, SOCK_STREAM, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    int len = sizeof a;
    ::bind(c.listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(c.listener.get(), 4);
    ::getsockname(c.listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname fills in the port the system chose at bind.
    c.server_end = {ip, ntohs(a.sin6_port)};
  }
  c.client = platform::UniqueSocket(::socket(family, SOCK_STREAM, 0));
  sockaddr_storage to{};
  int to_len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(c.server_end.port);
    ::inet_pton(AF_INET, ip, &a->sin_addr);
    to_len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(c.server_end.port);
    a->sin6_addr = in6addr_loopback;
    to_len = sizeof *a;
  }
  EXPECT_EQ(::connect(c.client.get(), reinterpret_cast<sockaddr*>(&to), to_len), 0) << ::WSAGetLastError();
  // Does not block, because the connect above has already queued the connection.
  c.server = platform::UniqueSocket(::accept(c.listener.get(), nullptr, nullptr));
  // A connection that has carried a byte, as every caller's has when it is
  // checked (Wine finds a socket's process only once the process has used
  // it).
  char byte = 'x';
  EXPECT_EQ(::send(c.client.get(), &byte, 1, 0), 1);
  EXPECT_EQ(::recv(c.server.get(), &byte, 1, 0), 1);
  sockaddr_storage own{};
  int own_len = sizeof own;
  ::getsockname(c.client.get(), reinterpret_cast<sockaddr*>(&own), &own_len);
  // The client's endpoint is its own local address and the port connect picked for it.
  c.client_end = *sockets::endpoint_of(own);
  return c;
}

TEST(WindowsLoopbackListener, ListensOnLoopbackAndRefusesATakenPort) {
  // All options set at once, to show they do not stop the port from being chosen or reported.
  auto first = sockets::listen_loopback(0, {.backlog = 4, .nonblocking = true, .reuse_address = true});
  ASSERT_TRUE(first.fd) << first.step << " " << first.error;
  EXPECT_NE(first.port, 0);
  sockaddr_in a{};
  int len = sizeof a;
  ASSERT_EQ(::getsockname(first.fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  // The same port again, even asking for address reuse, is refused.
  auto second = sockets::listen_loopback(first.port, {.reuse_address = true});
  EXPECT_FALSE(second.fd);
  EXPECT_STREQ(second.step, "bind");
  EXPECT_EQ(second.error, WSAEADDRINUSE);
}

// The accepting side asks who connected: the connecting side's row in the
// TCP table carries its process, whose token names the account.
TEST(WindowsSocketOwner, ThePeerOfAnAcceptedConnectionIsItsProcessAndAccount) {
  Connection c = connect_on(AF_INET);
  ASSERT_TRUE(c.server);
  auto peer = sockets::peer_socket(c.server.get());
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  EXPECT_EQ(peer->process, ::GetCurrentProcessId());
  EXPECT_EQ(peer->uid, platform::testing::own_account());
  EXPECT_TRUE(sockets::process_holds_socket(::GetCurrentProcessId(), *peer));
  // Any other process id does not hold the socket, so the check compares ids rather than always
  // answering true.
  EXPECT_FALSE(sockets::process_holds_socket(::GetCurrentProcessId() + 4, *peer));
  EXPECT_TRUE(*sockets::peer_held_by(c.server.get(), ::GetCurrentProcessId()));
  EXPECT_FALSE(*sockets::peer_held_by(c.server.get(), ::GetCurrentProcessId() + 4));
}

TEST(WindowsSocketOwner, AClosedPeerIsAnErrorNeverAnOwner) {
  Connection c = connect_on(AF_INET);
  ASSERT_TRUE(c.server);
  // Copied before the client closes, because the lookup below still needs its endpoint.
  const sockets::Endpoint local = c.server_end, remote = c.client_end;
  c.client.reset();
  // Its row leaves the established ones once the close is through.
  for (int i = 0; i < 200 && sockets::peer_owner(local, remote).ok(); ++i) ::Sleep(10);
  auto owner = sockets::peer_owner(local, remote);
  ASSERT_FALSE(owner.ok());
  EXPECT_THAT(owner.error().message(), HasSubstr("find the owner of " + sockets::text_of(remote)));
  auto bad = sockets::peer_socket(c.listener.get());
  EXPECT_FALSE(bad.ok()) << "a listener has no peer";
  // An endpoint that is not IP text is an error, not an empty match.
  EXPECT_FALSE(sockets::peer_owner({"not-an-ip", 1}, {"127.0.0.1", 1}).ok());
}

TEST(WindowsSocketOwner, NotUnderWineTheListeningAndAcceptingSidesHaveTheirProcess) {
  SKIP_UNDER_WINE("Wine's TCP table shows process 0 for a listening or accepting socket");
  Connection c = connect_on(AF_INET);
  // Seen from the client, the remote end is the accepting socket, so this finds the owner of the
  // server side.
  EXPECT_EQ(*sockets::peer_owner(c.client_end, c.server_end), platform::testing::own_account());
  EXPECT_EQ(*sockets::listener_process(c.server_end), ::GetCurrentProcessId());
  EXPECT_EQ(*sockets::listener_owner(c.server_end), platform::testing::own_account());
}

TEST(WindowsSocketOwner, NotUnderWineIPv6ConnectionsHaveTheirProcess) {
  SKIP_UNDER_WINE("Wine's IPv6 TCP table shows process 0 on every row");
  Connection c = connect_on(AF_INET6);
  auto peer = sockets::peer_socket(c.server.get());
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  EXPECT_EQ(peer->process, ::GetCurrentProcessId());
}

TEST(WindowsInterfaceTable, CountsLoopbackTraffic) {
  // Sums received bytes over loopback rows only; if the table cannot be read, it records a failure
  // and returns 0.
  auto loopback_bytes = [] {
    uint64_t total = 0;
    auto table = platform::net::interface_table();
    EXPECT_TRUE(table.ok()) << table.error().message();
    if (!table) return total;
    for (const auto& row : *table) {
      if (row.loopback) total += row.received_bytes;
    }
    return total;
  };
  auto table = platform::net::interface_table();
  ASSERT_TRUE(table.ok());
  // Loopback must appear as a named row before its counters mean anything.
  EXPECT_TRUE(std::any_of(table->begin(), table->end(), [](const auto& r) { return r.loopback && !r.name.empty(); }));
  const uint64_t before = loopback_bytes();
  Connection c = connect_on(AF_INET);
  // 256 KiB = 262,144 bytes; the check below asks the loopback counters to grow by at least half
  // of that, 131,072 bytes.
  std::string block(256 * 1024, 'x');
  size_t sent = 0;
  while (sent < block.size()) {
    int n = ::send(c.client.get(), block.data() + sent, static_cast<int>(block.size() - sent), 0);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
    // Each round drains up to 64 KiB on the server side, so the client's send never stalls once
    // the socket buffers fill.
    char sink[65536];
    ::recv(c.server.get(), sink, sizeof sink, 0);
  }
  EXPECT_GE(loopback_bytes(), before + block.size() / 2);
}

TEST(WindowsLocalAddresses, HoldLoopbackOnceEach) {
  auto addresses = platform::net::local_addresses();
  ASSERT_TRUE(addresses.ok()) << addresses.error().message();
  EXPECT_THAT(*addresses, ::testing::Contains("127.0.0.1"));
  auto sorted = *addresses;
  std::sort(sorted.begin(), sorted.end());
  // After sorting, adjacent_find finds no equal pair, so each address appears only once.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  // Addresses are plain text without a "%zone" suffix.
  for (const auto& a : *addresses) EXPECT_EQ(a.find('%'), std::string::npos) << a << " carries a zone";
}

TEST(WindowsInternetSettings, TheSettingsChangedNotificationIsTaken) {
  EXPECT_TRUE(platform::internet::set_option(platform::internet::kOptionSettingsChanged).ok());
  // 0xFFFF appears in decimal, 65535, in the message prefix.
  auto bad = platform::internet::set_option(0xFFFF);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("internet set option 65535: "));
}

TEST(WindowsInternetSettings, NotUnderWineTheRefreshIsTaken) {
  SKIP_UNDER_WINE("Wine refuses INTERNET_OPTION_REFRESH without a handle (12018), which Windows takes");
  auto refreshed = platform::internet::set_option(platform::internet::kOptionRefresh);
  EXPECT_TRUE(refreshed.ok()) << refreshed.error().message();
}

}  // namespace
