// The generated WireGuard road routes the engine's interface itself: the
// exact tool runs that add its routes and remove them at every end, the
// checks before anything runs, and the traffic read from the interface's
// counters. Needs root: the test thread moves into a network namespace of
// its own, where a tun device named vpn0 that the test holds stands for the
// engine's interface (the stand-in engine makes none); the machine's own
// network is untouched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tunnel/testing/manager_test_support.h"

namespace korvald::tunnel::singbox {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// kGateway is what the default-route query in SetUp answers, so each route that goes via the
// gateway names it. kServer gets a host route via that gateway, which is the first route added and
// the first removed.
constexpr const char* kGateway = "192.0.2.1";
constexpr const char* kServer = "203.0.113.10";

// Each test starts a fresh manager in the shared namespace and compares the recorded tool runs
// with exact argument lists built by the helpers below, so any change in order or spelling of a
// run fails a test.
class WireguardRoad : public ManagerTest {
 protected:
  // One namespace for every test: the engines' processes start where the
  // first one did.
  static void SetUpTestSuite() {
    // Without root the suite changes nothing, and SetUp skips every test.
    if (geteuid() != 0) return;
    // The handle on the original namespace is what TearDownTestSuite returns the thread to.
    // Aborting when it or unshare fails keeps the tests from ever touching the machine's own
    // routes.
    own_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own_ns_ < 0 || ::unshare(CLONE_NEWNET) != 0) std::abort();
    // No IPv6 on the links, whose own packets would count as traffic.
    std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1\n";
    // A new network namespace starts with its loopback down.
    if (std::system("/usr/sbin/ip link set lo up") != 0) std::abort();
  }
  static void TearDownTestSuite() {
    // own_ns_ stays -1 when SetUpTestSuite returned early without root, so there is nothing to
    // restore.
    if (own_ns_ < 0) return;
    if (::setns(own_ns_, CLONE_NEWNET) != 0) std::abort();
    ::close(own_ns_);
    own_ns_ = -1;
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ManagerTest::SetUp();
    // tun_ stays open for the whole test: the device exists only while its descriptor is held, and
    // the test reads and writes its packets through it.
    tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tun_, 0);
    ifreq request{};
    // IFF_NO_PI makes reads and writes carry the bare IP packet with no prefix, so a 1000-byte UDP
    // payload reads back as exactly 1028 bytes.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, "vpn0", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(tun_, TUNSETIFF, &request), 0);
    for (const char* step : {"link set vpn0 up", "addr add 10.7.0.2/24 dev vpn0"}) {
      ASSERT_EQ(std::system((std::string("/usr/sbin/ip ") + step).c_str()), 0) << step;
    }
    // Interface index of vpn0 as text; the expected route and netsh runs name the interface by it.
    index_ = std::to_string(::if_nametoindex("vpn0"));
    answer("powershell", "Get-NetRoute -DestinationPrefix 0\\.0\\.0\\.0/0", std::string(kGateway) + "\r\n");
    Timings timings = shortTimings();
    // Polling the counters every 20 ms lets the statistics test collect several samples within
    // seconds.
    timings.interfacePollInterval = 20ms;
    manager_ = Manager::NewManager(log_.log, dns_, singbox(), reach_, timings);
    manager_->Subscribe(events_.queue);
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    ManagerTest::TearDown();
    if (tun_ >= 0) ::close(tun_);
  }

  // The keys are only there to fill the request's fields. AssignedIP matches vpn0's address, and
  // the single DNS server is IPv4.
  static ServerConfig request() {
    ServerConfig c;
    c.Protocol = "wireguard";
    c.ServerAddress = kServer;
    c.ServerPort = 51820;
    c.PublicKey = "Joh+v2q1/41MUgtxfRFzHo/zhkMYYXH7FDAy7fpMXQQ=";
    c.PrivateKey = "CKNcHyU7pBgpyQSVzM1kUv0xOrqv8nMuWlGRcuz/rCq=";
    c.AssignedIP = "10.7.0.2/24";
    c.DNS = {"10.7.0.1"};
    return c;
  }

  // The route and netsh runs that change routes, in order.
  std::vector<Args> routeChanges() const {
    std::vector<Args> out;
    for (const Call& c : calls()) {
      if (c.tool == "route" && !c.args.empty() && c.args[0] != "print") out.push_back(c.args);
      if (c.tool == "netsh" && c.args.size() > 3 && c.args[3] == "route") out.push_back(c.args);
    }
    return out;
  }

  // netsh runs whose fourth argument is "dnsservers": both the static sets on connect and the
  // resets to DHCP.
  std::vector<Call> dnsRuns() const {
    std::vector<Call> out;
    for (const Call& c : callsOf("netsh")) {
      if (c.args.size() > 3 && c.args[3] == "dnsservers") out.push_back(c);
    }
    return out;
  }

  // A netsh IPv6 route run into vpn0, in the active store only, with verb "add" or "delete".
  Args ipv6(const char* verb, const char* prefix) const {
    return {"interface", "ipv6", verb, "route", std::string("prefix=") + prefix, "interface=" + index_, "store=active"};
  }

  std::vector<Args> added() const {
    return {{"add", kServer, "mask", "255.255.255.255", kGateway},
            {"add", "10.0.0.0", "mask", "255.0.0.0", kGateway},
            {"add", "192.168.0.0", "mask", "255.255.0.0", kGateway},
            ipv6("add", "::/1"),
            ipv6("add", "8000::/1"),
            {"add", "0.0.0.0", "mask", "128.0.0.0", "10.7.0.2", "IF", index_},
            {"add", "128.0.0.0", "mask", "128.0.0.0", "10.7.0.2", "IF", index_}};
  }

  // The server host route goes first. The other six come off in exact reverse of their addition,
  // and the IPv4 deletes name no interface.
  std::vector<Args> removed() const {
    return {{"delete", kServer, "mask", "255.255.255.255", kGateway},
            {"delete", "128.0.0.0", "mask", "128.0.0.0", "10.7.0.2"},
            {"delete", "0.0.0.0", "mask", "128.0.0.0", "10.7.0.2"},
            ipv6("delete", "8000::/1"),
            ipv6("delete", "::/1"),
            {"delete", "192.168.0.0", "mask", "255.255.0.0", kGateway},
            {"delete", "10.0.0.0", "mask", "255.0.0.0", kGateway}};
  }

  static std::vector<Args> joined(std::vector<Args> a, const std::vector<Args>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // Static and shared by all tests of the suite; -1 means no namespace to return to.
  static inline int own_ns_ = -1;
  int tun_ = -1;
  std::string index_;
};

TEST_F(WireguardRoad, RoutesGoIntoItsInterfaceAndEveryOneGoesAtTheEnd) {
  { auto up = connect(request()); ASSERT_TRUE(up.ok()) << up.error().message(); }
  EXPECT_EQ(routeChanges(), added());
  disconnect();
  EXPECT_EQ(routeChanges(), joined(added(), removed()));
}

// An IPv6 server goes to the ipv6 dnsservers run, after the ipv4 one. On disconnect both families
// go back to DHCP, each once.
TEST_F(WireguardRoad, TheAdapterGetsTheRequestsDnsServersUntilTheEnd) {
  ServerConfig c = request();
  c.DNS = {"10.7.0.1", "fd00::1"};
  { auto up = connect(c); ASSERT_TRUE(up.ok()) << up.error().message(); }
  const std::string name = "name=" + index_;
  const std::vector<Call> set = {
      {"netsh", {"interface", "ipv4", "set", "dnsservers", name, "source=static", "address=10.7.0.1", "validate=no"}},
      {"netsh", {"interface", "ipv6", "set", "dnsservers", name, "source=static", "address=fd00::1", "validate=no"}}};
  EXPECT_EQ(dnsRuns(), set);
  disconnect();
  std::vector<Call> all = set;
  all.push_back({"netsh", {"interface", "ipv4", "set", "dnsservers", name, "source=dhcp"}});
  all.push_back({"netsh", {"interface", "ipv6", "set", "dnsservers", name, "source=dhcp"}});
  EXPECT_EQ(dnsRuns(), all);
}

TEST_F(WireguardRoad, ADnsServerThatIsNoAddressFailsTheConnect) {
  ServerConfig c = request();
  // A server with an extra word is no address. It must fail the connect rather than reach netsh as
  // a set argument. Only DHCP resets may run, and all seven routes come off again.
  c.DNS = {"10.7.0.1 validate=yes"};
  auto failed = connect(c);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message().starts_with("failed to route into the tunnel: failed to set the tunnel's DNS servers"))
      << failed.error().message();
  for (const Call& run : dnsRuns()) EXPECT_EQ(run.args.back(), "source=dhcp") << ::testing::PrintToString(run);
  EXPECT_EQ(routeChanges(), joined(added(), removed()));
}

TEST_F(WireguardRoad, AnEngineThatEndsTakesTheRoutesWithIt) {
  { auto up = connect(request()); ASSERT_TRUE(up.ok()) << up.error().message(); }
  // Exactly one engine process runs. Killing it outright must make the service notice the exit,
  // delete all seven routes by itself and end in Disconnected.
  auto pids = manager_->EngineProcesses();
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);
  ASSERT_TRUE(eventually([&] { return routeChanges().size() == added().size() + removed().size(); }, 10s));
  EXPECT_EQ(routeChanges(), joined(added(), removed()));
  EXPECT_EQ(manager_->State(), State::Disconnected);
}

TEST_F(WireguardRoad, ARouteThatCannotBeAddedFailsTheConnectAndTheRestGo) {
  answer("route", "^add 0\\.0\\.0\\.0 mask 128\\.0\\.0\\.0", "The route addition failed: The parameter is incorrect.", 1);
  auto failed = connect(request());
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message().starts_with("failed to route into the tunnel: failed to add the route to 0.0.0.0"))
      << failed.error().message();
  EXPECT_EQ(manager_->State(), State::Error);
  const std::vector<Args> all = added();
  std::vector<Args> want(all.begin(), all.end() - 1);
  const std::vector<Args> undone = removed();
  want.push_back(undone.front());
  want.insert(want.end(), undone.begin() + 3, undone.end());
  EXPECT_EQ(routeChanges(), want);
  // A failed connect must also stop the engine it started.
  EXPECT_TRUE(eventually([] { return childProcesses().empty(); })) << "the engine was stopped";
}

TEST_F(WireguardRoad, APrivateRangeTheMachineRoutesAlreadyKeepsItsRoute) {
  answer("route", "^add 10\\.0\\.0\\.0 ", "The route addition failed: The object already exists.", 1);
  { auto up = connect(request()); ASSERT_TRUE(up.ok()) << up.error().message(); }
  disconnect();
  auto changes = routeChanges();
  EXPECT_EQ(std::count(changes.begin(), changes.end(), Args{"delete", "10.0.0.0", "mask", "255.0.0.0", kGateway}), 0);
  EXPECT_EQ(std::count(changes.begin(), changes.end(), Args{"delete", "192.168.0.0", "mask", "255.255.0.0", kGateway}),
            1);
}

TEST_F(WireguardRoad, WithoutAnIPv4TunnelAddressNothingIsRouted) {
  // Each value lacks a usable IPv4 address: an IPv6 one, nothing, trailing words, an octet of 300.
  // Each must fail before any tunnel route, so the only route runs are the server's host route
  // (add and delete).
  for (std::string assigned : {"fd00::2/64", "", "10.7.0.2 IF 1", "10.7.0.300/24"}) {
    ServerConfig c = request();
    c.AssignedIP = assigned;
    auto failed = connect(c);
    ASSERT_FALSE(failed.ok()) << assigned;
    EXPECT_EQ(failed.error().message().find("failed to route into the tunnel: the tunnel has no IPv4 address"), 0u)
        << failed.error().message();
    for (const Args& run : routeChanges()) EXPECT_EQ(run[1] == kServer, true) << ::testing::PrintToString(run);
  }
}

TEST_F(WireguardRoad, IPv6RefusedOnTheInterfaceFailsOnlyWhereTheMachineHasIPv6) {
  // Every IPv6 route add into the interface is refused. With only the link-local fe80::5 on lo,
  // the refusal is tolerated and the connect succeeds.
  answer("netsh", "^interface ipv6 add route", "The parameter is incorrect.", 1);
  // Only links' own IPv6 addresses: nothing of IPv6 can leave.
  ASSERT_EQ(std::system("/usr/sbin/ip addr add fe80::5/64 dev lo"), 0);
  { auto up = connect(request()); ASSERT_TRUE(up.ok()) << up.error().message(); }
  disconnect();
  // An address beyond link scope counts as the machine having IPv6, so the same refusal now fails
  // the connect at ::/1.
  ASSERT_EQ(std::system("/usr/sbin/ip addr add 2001:db8::5/128 dev lo"), 0);
  auto failed = connect(request());
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message().starts_with("failed to route into the tunnel: failed to add the route to ::/1"))
      << failed.error().message();
  // Both addresses come off so later tests start without IPv6 on lo.
  for (const char* address : {"fe80::5/64", "2001:db8::5/128"}) {
    EXPECT_EQ(std::system((std::string("/usr/sbin/ip addr del ") + address + " dev lo").c_str()), 0);
  }
}

// Every byte the machine sends into the interface counts, once.
TEST_F(WireguardRoad, TheTrafficComesFromTheInterfaceCounters) {
  { auto up = connect(request()); ASSERT_TRUE(up.ok()) << up.error().message(); }
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "10.7.0.9", &to.sin_addr);
  const std::string payload(1000, 'x');
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(::sendto(sock, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload.size()));
  }
  ::close(sock);
  // The device counts what it hands on: the engine's reading, here the
  // test's.
  char buffer[2048];
  // The device counts a packet as sent only once it is read off, so all 20 are read, each within
  // 10 s and each exactly 1028 bytes.
  for (int i = 0; i < 20; ++i) {
    pollfd ready{tun_, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    ASSERT_EQ(::read(tun_, buffer, sizeof buffer), 1028);
  }
  // And 3 packets of 600 bytes from the tunnel (an IPv4 header is enough
  // for the interface to count them).
  std::string packet(600, '\0');
  // Sets the leading IPv4 header fields, with the total length 600 in network byte order in bytes
  // 2 and 3.
  packet[0] = 0x45;
  packet[2] = static_cast<char>(600 >> 8);
  packet[3] = static_cast<char>(600 & 0xff);
  packet[8] = 64;
  packet[9] = 17;
  // Each write counts as received by the interface: 3 × 600 = 1800 bytes.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::write(tun_, packet.data(), packet.size()), 600);
  // 20 datagrams of 1028 bytes each with their IPv4 and UDP headers.
  ASSERT_TRUE(eventually([&] { auto s = manager_->GetStats(); return s.BytesSent >= 20 * 1028 && s.BytesReceived >= 1800; }, 10s))
      << manager_->GetStats().BytesSent;
  // A few more samples: nothing counts twice.
  events_.drain();
  // After draining older events, five more "updating stats" samples at 20 ms must leave the totals
  // at exactly 20 × 1028 = 20560 sent and 1800 received, so no sample adds its bytes twice.
  size_t samples = 0;
  ASSERT_TRUE(eventually([&] {
    for (const StatusEvent& e : events_.drain()) samples += e.Message == "updating stats";
    return samples >= 5;
  }, 10s));
  const uint64_t sent = manager_->GetStats().BytesSent;
  EXPECT_EQ(sent, 20 * 1028u) << "counted more than was sent";
  EXPECT_EQ(manager_->GetStats().BytesReceived, 3 * 600u);
}

}  // namespace
}  // namespace korvald::tunnel::singbox
