// The manager's OpenVPN road with Debian's OpenVPN: a server on loopback
// with the "null" device (no tun, no route), a PKI made for the test, and
// the manager's client reaching connected with the address and counters the
// management interface reports.
#include <unistd.h>

#include "tunnel/free_port.h"
#include "tunnel/manager_test_support.h"

namespace korvald::tunnel {
namespace {

using namespace testing;

const char* const kOpenvpn = "/usr/sbin/openvpn";
const char* const kOpenssl = "/usr/bin/openssl";
const char* const kIp = "/usr/sbin/ip";

platform::Status run(const std::string& program, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  auto done = platform::run_captured(spec);
  if (!done.ok()) return done.error();
  if (done->exit_code != 0) return platform::Error(program + ": " + done->err);
  return {};
}

std::string capture(const std::string& program, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  auto done = platform::run_captured(spec);
  return done.ok() ? done->out : "";
}

class RealOpenvpn : public ManagerTest {
 protected:
  void SetUp() override {
    if (::access(kOpenvpn, X_OK) != 0 || ::access(kOpenssl, X_OK) != 0) {
      GTEST_SKIP() << "needs " << kOpenvpn << " and " << kOpenssl;
    }
    ManagerTest::SetUp();
    fs::remove(own_ / "openvpn" / "openvpn.exe");
    fs::create_symlink(kOpenvpn, own_ / "openvpn" / "openvpn.exe");
    Timings timings = shortTimings();
    timings.openvpnHandshakeTimeout = 20s;
    timings.openvpnPollInterval = 200ms;
    manager_ = Manager::NewManager(log_.log, dns_, singbox(), timings);
    manager_->Subscribe(events_.queue);
    pki_ = root_ / "pki";
    fs::create_directories(pki_);
    makePki();
  }

  void makePki() {
    auto p = [&](const std::string& name) { return (pki_ / name).string(); };
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    ASSERT_TRUE(run(kOpenssl, with({"req", "-x509"}, with(ec, {"-keyout", p("ca.key"), "-out", p("ca.crt"), "-days",
                                                               "2", "-subj", "/CN=test-ca"})))
                    .ok());
    for (const std::string who : {"server", "client"}) {
      network::testing::write_file(pki_ / (who + ".ext"),
                                   "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=" +
                                       std::string(who == "server" ? "serverAuth" : "clientAuth") + "\n");
      ASSERT_TRUE(run(kOpenssl, with({"req"}, with(ec, {"-keyout", p(who + ".key"), "-out", p(who + ".csr"), "-subj",
                                                         "/CN=" + who})))
                      .ok());
      ASSERT_TRUE(run(kOpenssl, {"x509", "-req", "-in", p(who + ".csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
                                 "-CAcreateserial", "-out", p(who + ".crt"), "-days", "2", "-extfile", p(who + ".ext")})
                      .ok());
    }
  }

  std::string inline_block(const std::string& tag, const std::string& file) {
    return "<" + tag + ">\n" + readText(pki_ / file) + "</" + tag + ">\n";
  }

  fs::path pki_;
};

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
}  // namespace korvald::tunnel
