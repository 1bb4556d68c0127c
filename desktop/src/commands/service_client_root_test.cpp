// Needs root: the fake service runs under another account (nobody), and the
// client must refuse to send it anything secret.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "command_table.h"
#include "testdata/fake_service.h"

namespace quillon::commands {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

TEST(ServiceOwnerTest, ConnectIsRefusedWhenTheListenerIsNotTheAdministrators) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  fs::path home = fs::temp_directory_path() / ("owner-test-" + std::to_string(getpid()));
  fs::create_directories(home / "profiles");
  setenv("HOME", home.c_str(), 1);
  std::ofstream(home / "profiles" / "p.ovpn") << "remote h 1\n";

  testing::FakeKorvald fake(kNobody);
  SingBoxManager singbox = SingBoxManager::create();
  OvpnManager ovpn((home / "profiles").string());
  CommandContext context{&singbox, &ovpn, &Runtime::shared()};

  const std::string refusal = "gRPC Connect failed: status: PermissionDenied, message: \"refusing to send: the listener on "
                              "127.0.0.1:" + std::to_string(fake.port()) +
                              " is not the administrator's service (owner uid 65534)\"";
  const std::vector<std::pair<std::string, Json>> connects{
      {"singbox_connect", {{"configJson", "{\"secret\":1}"}}},
      {"ovpn_connect", {{"profileName", "p.ovpn"}, {"password", "hunter2"}}},
      {"vpn_connect", {{"serverId", "edge-hk-1"}}},
  };
  for (const auto& [name, args] : connects) {
    auto answer = invoke(connection_commands(), name, args, context);
    ASSERT_FALSE(answer.ok()) << name;
    EXPECT_EQ(answer.error().message().substr(0, refusal.size()), refusal) << answer.error().message();
  }
  EXPECT_TRUE(fake.calls().empty()) << "nothing reached the listener";

  // Calls without secrets still go through.
  auto status = invoke(connection_commands(), "singbox_status", Json::object(), context);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(fake.methods(), std::vector<std::string>{"GetStatus"});
  fs::remove_all(home);
}

}  // namespace
}  // namespace quillon::commands
