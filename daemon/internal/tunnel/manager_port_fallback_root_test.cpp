// Without a free loopback port the controller gets 9090 and the OpenVPN
// management interface 7506. Needs root: the test thread moves into a
// network namespace of its own whose port range for the system's choice is
// one port, held by the test, so no free port can be had there; the
// machine's own network and settings are untouched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tunnel/testing/manager_test_support.h"
#include "tunnel/singbox/singbox_config.h"

namespace korvald::tunnel {
namespace {

using namespace testing;

class NoFreePort : public ManagerTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ManagerTest::SetUp();
    own_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own_ns_, 0);
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    {
      std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
      range << "40000 40000\n";
      ASSERT_TRUE(range.flush()) << "cannot narrow the port range of the test's namespace";
    }
    holder_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(40000);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(holder_, 1), 0);
  }
  void TearDown() override {
    if (holder_ >= 0) ::close(holder_);
    if (own_ns_ >= 0) {
      EXPECT_EQ(::setns(own_ns_, CLONE_NEWNET), 0);
      ::close(own_ns_);
    }
    ManagerTest::TearDown();
  }
  int own_ns_ = -1;
  int holder_ = -1;
};

TEST_F(NoFreePort, TheControllerFallsBackTo9090) {
  // The configuration a Connect hands to the engine (which could not be
  // reached here, where no port is left to connect from).
  auto prepared = singbox::prepareSingboxConfig(log_.log, rawConfig({}), EnginePolicy{});
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  EXPECT_EQ(prepared->port, 9090);
  auto file = nlohmann::json::parse(prepared->bytes);
  EXPECT_EQ(file["experimental"]["clash_api"]["external_controller"], "127.0.0.1:9090");
  EXPECT_EQ(log_.count("failed to find free port for clash API, falling back to 9090"), 1u);
}

TEST_F(NoFreePort, TheManagementInterfaceFallsBackTo7506) {
  fs::path record = root_ / "record.json";
  // The stand-in exits at once after recording its command line.
  ASSERT_TRUE(connect(openvpnConfig({{"exit_status", 0}, {"record_file", record.string()}})).ok());
  ASSERT_TRUE(eventually([&] { return fs::exists(record) && fs::file_size(record) > 0; }));
  auto argv = nlohmann::json::parse(readText(record))["argv"].get<std::vector<std::string>>();
  auto at = std::find(argv.begin(), argv.end(), "--management");
  ASSERT_NE(at, argv.end());
  ASSERT_GE(argv.end() - at, 3);
  EXPECT_EQ(*(at + 1), "127.0.0.1");
  EXPECT_EQ(*(at + 2), "7506");
  EXPECT_EQ(log_.count("failed to find free port, falling back to 7506"), 1u);
}

}  // namespace
}  // namespace korvald::tunnel
