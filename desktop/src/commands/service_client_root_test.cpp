// Needs root: the fake service runs under another account (nobody), and the
// client must send it nothing and believe nothing it would answer.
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

TEST(ServiceOwnerTest, NothingGoesToAListenerThatIsNotTheAdministrators) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  fs::path home = fs::temp_directory_path() / ("owner-test-" + std::to_string(getpid()));
  fs::create_directories(home / "profiles");
  setenv("HOME", home.c_str(), 1);
  std::ofstream(home / "profiles" / "p.ovpn") << "remote h 1\n";

  testing::FakeKorvald fake(kNobody);
  SingBoxManager singbox = SingBoxManager::create();
  OvpnManager ovpn((home / "profiles").string());
  CommandContext context{&singbox, &ovpn, &Runtime::shared()};

  const std::string refusal = "status: Unknown, message: \"Service was not ready: the listener on 127.0.0.1:" +
                              std::to_string(fake.port()) +
                              " is not the administrator's service (owner uid 65534)\"";
  // The connects carry secrets; the status reads would show the listener's
  // made-up state as the machine's. The status reads share one connection.
  const std::vector<std::pair<std::string, Json>> commands{
      {"singbox_connect", {{"configJson", "{\"secret\":1}"}}},
      {"ovpn_connect", {{"profileName", "p.ovpn"}, {"password", "hunter2"}}},
      {"vpn_connect", {{"serverId", "edge-hk-1"}}},
      {"singbox_status", Json::object()},
      {"singbox_traffic_stats", Json::object()},
      {"ovpn_status", Json::object()},
      {"vpn_status", Json::object()},
      {"singbox_status", Json::object()},
  };
  for (const auto& [name, args] : commands) {
    auto answer = invoke(connection_commands(), name, args, context);
    if (answer.ok()) {
      ADD_FAILURE() << name << " answered " << answer.value().dump();
      continue;
    }
    EXPECT_NE(answer.error().message().find(refusal), std::string::npos) << name << ": " << answer.error().message();
  }
  // The disconnect answers from the local clean-up whatever the service says.
  (void)invoke(connection_commands(), "singbox_disconnect", Json::object(), context);
  EXPECT_EQ(fake.methods(), std::vector<std::string>{}) << "nothing reached the listener";
  fs::remove_all(home);
}

}  // namespace
}  // namespace quillon::commands
