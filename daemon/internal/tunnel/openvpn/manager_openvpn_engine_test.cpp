// The manager's OpenVPN road with Debian's OpenVPN: a server on loopback
// with the "null" device (no tun, no route), a PKI made for the test, and
// the manager's client reaching connected with the address and counters the
// management interface reports.
#include "tunnel/openvpn/openvpn_engine_test_support.h"

namespace korvald::tunnel::openvpn {
namespace {

using namespace testing;

TEST_F(RealOpenvpn, ConnectsReportsAndDisconnects) {
  const std::string routesBefore = capture(kIp, {"-4", "route", "show", "table", "all"});
  const std::string linksBefore = capture(kIp, {"-brief", "link"});
  auto port = getFreePort();
  ASSERT_TRUE(port.ok());

  // The "null" device carries no packets and needs no tun; ifconfig-noexec
  // keeps the addresses off the machine.
  const std::string common = "dev null\nproto udp\nifconfig-noexec\nverb 3\n";
  network::testing::write_file(root_ / "server.conf",
                               common + "local 127.0.0.1\nlport " + std::to_string(*port) +
                                   "\ntls-server\ndh none\nifconfig 10.8.0.1 10.8.0.2\nca " + (pki_ / "ca.crt").string() +
                                   "\ncert " + (pki_ / "server.crt").string() + "\nkey " +
                                   (pki_ / "server.key").string() + "\n");
  platform::ProcessSpec spec;
  spec.program = kOpenvpn;
  spec.args = {"--config", (root_ / "server.conf").string(), "--disable-dco", "--script-security", "1"};
  std::string serverOutput;
  std::mutex outputLock;
  auto keep = [&](std::string_view chunk) {
    std::lock_guard guard(outputLock);
    serverOutput.append(chunk);
  };
  auto server = platform::ChildProcess::start(spec, keep, keep);
  ASSERT_TRUE(server.ok()) << server.error().message();

  ServerConfig cfg;
  cfg.Protocol = "openvpn";
  cfg.ServerAddress = "";
  cfg.ProfileContent = common + "remote 127.0.0.1 " + std::to_string(*port) +
                       "\nnobind\ntls-client\nremote-cert-tls server\nifconfig 10.8.0.2 10.8.0.1\n" +
                       inline_block("ca", "ca.crt") + inline_block("cert", "client.crt") +
                       inline_block("key", "client.key");
  ASSERT_TRUE(connect(cfg).ok());
  EXPECT_EQ(manager_->State(), State::Connecting);

  auto seen = events_.until("connected successfully", 25s);
  ASSERT_EQ(messages(seen), (std::vector<std::string>{"initiating connection", "connected successfully"}))
      << serverOutput;
  EXPECT_EQ(manager_->GetServerConfig()->AssignedIP, "10.8.0.2");
  ASSERT_TRUE(eventually([&] { return manager_->GetStats().BytesReceived > 0 && manager_->GetStats().BytesSent > 0; }));
  EXPECT_EQ(log_.count("OpenVPN handshake timeout"), 0u);

  disconnect();
  EXPECT_EQ(manager_->State(), State::Disconnected);
  // Only the test's own server is left.
  EXPECT_EQ(childProcesses(), std::vector<pid_t>{(*server)->pid()});
  EXPECT_GT(manager_->GetStats().BytesReceived, 0u);
  for (const char* name : {"openvpn.ovpn", "openvpn-management.tmp", "vpn-auth.tmp"}) {
    EXPECT_FALSE(fs::exists(workFolder() / name)) << name;
  }
  server->reset();
  EXPECT_TRUE(eventually([] { return childProcesses().empty(); }));
  EXPECT_EQ(capture(kIp, {"-4", "route", "show", "table", "all"}), routesBefore);
  EXPECT_EQ(capture(kIp, {"-brief", "link"}), linksBefore);
}

}  // namespace
}  // namespace korvald::tunnel::openvpn
