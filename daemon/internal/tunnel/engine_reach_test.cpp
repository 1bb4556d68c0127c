// The engines' block of this machine around both roads, with the stand-in
// engines and the recording form: in force before each engine runs, with
// the endpoints the engine needs, removed at each end, and no engine when
// it cannot be set up.
#include "tunnel/testing/manager_test_support.h"

namespace korvald::tunnel {
namespace {

using namespace testing;

// The value of `flag` on the command line of process `pid`.
std::string argumentAfter(pid_t pid, const std::string& flag) {
  std::string all = readText("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  for (size_t i = 0; i + 2 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1] + ":" + args[i + 2];
  }
  return "";
}

std::vector<std::string> startingWith(const std::vector<std::string>& lines, const std::string& head) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.rfind(head, 0) == 0) out.push_back(line);
  }
  return out;
}

struct RoadCase {
  std::string name;
  std::function<ServerConfig()> config;
  bool stopsItself;  // the engine ends on its own (a crash) instead of a Disconnect
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class EngineReach : public ManagerTest, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(EngineReach, IsInForceForTheEnginesLifeWithTheEndpointsItNeeds) {
  const RoadCase& c = GetParam();
  ASSERT_TRUE(connect(c.config()).ok());
  std::vector<pid_t> engines = manager_->EngineProcesses();
  ASSERT_EQ(engines.size(), 1u);
  std::vector<std::string> added = startingWith(reach_->lines(), "add ");
  ASSERT_EQ(added.size(), 1u);
  // "add GROUP PROGRAM ALLOWED...": the engine's own group and program.
  std::istringstream fields(added[0]);
  std::string verb, group, program;
  fields >> verb >> group >> program;
  EXPECT_NE(group, "0") << "the engine runs in a group of its own";
  EXPECT_EQ(program, readText("/proc/" + std::to_string(engines[0]) + "/cmdline").substr(0, program.size()));
  std::vector<std::string> allowed;
  for (std::string a; fields >> a;) allowed.push_back(a);
  for (const auto& resolver : platform::reach::stub_resolver()) {
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), platform::reach::text_of(resolver)), allowed.end());
  }
  if (c.name.starts_with("openvpn")) {
    // The management interface the engine dials, and nothing else of ours.
    const std::string management = argumentAfter(engines[0], "--management");
    ASSERT_FALSE(management.empty());
    EXPECT_EQ(allowed.front(), "tcp:" + management);
    EXPECT_EQ(allowed.size(), 1 + platform::reach::stub_resolver().size());
  } else {
    EXPECT_EQ(allowed.size(), platform::reach::stub_resolver().size());
  }
  EXPECT_TRUE(startingWith(reach_->lines(), "remove ").empty()) << "removed while the engine runs";

  if (!c.stopsItself) disconnect();
  ASSERT_TRUE(eventually([&] { return !startingWith(reach_->lines(), "remove ").empty(); }, 5s));
  EXPECT_EQ(startingWith(reach_->lines(), "remove "), std::vector<std::string>{"remove " + group});
  EXPECT_TRUE(eventually([] { return childProcesses().empty(); }, 3s));
}

INSTANTIATE_TEST_SUITE_P(
    BothRoads, EngineReach,
    ::testing::Values(RoadCase{"singbox_disconnect", [] { return rawConfig({}); }, false},
                      RoadCase{"singbox_crash", [] { return rawConfig({{"exit_after_ms", 300}}); }, true},
                      RoadCase{"openvpn_disconnect", [] { return openvpnConfig({}); }, false}),
    [](const auto& info) { return info.param.name; });

// A guard that cannot put the block in force.
class RefusingGuard : public platform::reach::Guard {
 public:
  platform::Result<std::unique_ptr<platform::reach::Block>> add(const platform::reach::Target&,
                                                                const std::vector<platform::reach::Allowed>&) override {
    return platform::Error("nftables: Operation not permitted");
  }
  void remove_stale() override {}
};

TEST_F(ManagerTest, WithoutItsBlockNoEngineStarts) {
  for (const ServerConfig& cfg : {rawConfig({}), openvpnConfig({})}) {
    SCOPED_TRACE(cfg.Protocol);
    manager_ = Manager::NewManager(log_.log, dns_, singbox(), std::make_shared<RefusingGuard>(), shortTimings());
    auto result = connect(cfg);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message().find(
                  "the engine's block of this machine could not be set up: nftables: Operation not permitted"),
              std::string::npos)
        << result.error().message();
    EXPECT_EQ(manager_->State(), State::Error);
    EXPECT_TRUE(manager_->EngineProcesses().empty());
    EXPECT_TRUE(childProcesses().empty()) << "an engine ran without its block";
  }
}

}  // namespace
}  // namespace korvald::tunnel
