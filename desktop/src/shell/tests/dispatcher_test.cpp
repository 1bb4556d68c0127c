/*
 * Tests the shell's command dispatcher: the fixed command table and which entries run inline on
 * the main thread, exact-name lookup, argument checks that refuse a call before its body runs, and
 * how a call waiting on the background service leaves other calls free. Each test built on
 * ShellTest calls start() first and then uses call() or error_of() for an immediate answer, or
 * backend().invoke() for a call whose future is read later. A FakeKorvald records each method the
 * service is asked for, so an empty record shows that a refused call never reached it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>

#include "dispatcher.h"
#include "shell_test_env.h"

namespace quillon::shell {
namespace {

namespace fs = std::filesystem;

using testing::ShellTest;
using Json = nlohmann::json;

// The commands the table marks Runs::main_thread, listed in table order because the test compares
// the two lists element by element.
const std::vector<std::string> kInline = {"open_url",           "flush_dns",       "get_system_info",
                                          "native_http_request", "check_public_ip", "set_auto_start"};

// Pins the whole table: all 29 names in order, the inline subset, and each name's length. Adding,
// removing or reordering a command means editing this list.
TEST(ShellCommandTable, TheTwentyNineNamesAndWhereTheyRun) {
  std::vector<std::string> names, inline_names;
  for (const auto& command : command_table()) {
    names.emplace_back(command.spec.name);
    // Collected in table order, so kInline must follow that order too.
    if (command.runs == Runs::main_thread) inline_names.emplace_back(command.spec.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "open_url", "flush_dns", "get_system_info", "native_http_request", "check_public_ip",
                       "set_auto_start", "open_logs_dir", "reset_network", "vpn_status", "vpn_connect",
                       "vpn_disconnect", "vpn_list_servers", "vpn_ping_servers", "ovpn_status", "ovpn_connect",
                       "ovpn_disconnect", "ovpn_save_profile", "ovpn_list_profiles", "ovpn_import_profile",
                       "ovpn_set_sudo_password", "ovpn_clear_sudo_password", "singbox_status", "singbox_connect",
                       "singbox_disconnect", "singbox_binary_path", "singbox_is_installed", "singbox_traffic_stats",
                       "singbox_set_sudo_password", "singbox_clear_sudo_password"}));
  EXPECT_EQ(inline_names, kInline);
  // The bounds are the table's extremes: open_url has 8 characters and singbox_clear_sudo_password
  // has 27, so a new name outside that range fails here.
  for (const auto& name : names) {
    EXPECT_GE(name.size(), 8u) << name;
    EXPECT_LE(name.size(), 27u) << name;
  }
}

class ShellDispatcher : public ShellTest {};

// Lookup is an exact, case-sensitive match. Names that differ by case, a space, a line feed, one
// missing or extra character, the empty name, and names inside or beyond the table's length range
// all get the same not-found text.
TEST_F(ShellDispatcher, NamesMatchExactlyOrAreNotFound) {
  start();
  for (std::string name : {"Singbox_status", "singbox_status ", " singbox_status", "singbox_statu", "vpn_", "",
                           "OPEN_URL", "open_url\n", "abcdefghijklmnopqrstuvw" /* 23 */,
                           "abcdefghijklmnopqrstuvwxyz" /* 26 */, "singbox_clear_sudo_password_",
                           "a_name_much_longer_than_any_command_name"}) {
    // The message embeds the name exactly as given, so the empty name yields "Command  not found"
    // with two spaces.
    EXPECT_EQ(error_of(name), "Command " + name + " not found") << name;
  }
}

// Each case is a missing required key or a value of the wrong JSON type. The message names the
// key, the command, and either the missing key or the type found and the type wanted;
// vpn_connect's "string or null" marks protocol as optional.
TEST_F(ShellDispatcher, ArgumentErrorsComeBeforeAnyBody) {
  // Its method record is checked at the end: an empty record means no refused call got through to
  // the service.
  quillon::testing::FakeKorvald service;
  start();
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // A text value "true" is refused for a boolean, so no conversion from text is attempted.
  const std::vector<Case> cases = {
      {"singbox_connect", Json::object(),
       "invalid args `configJson` for command `singbox_connect`: command singbox_connect missing required key "
       "configJson"},
      {"set_auto_start", {{"enabled", "true"}},
       "invalid args `enabled` for command `set_auto_start`: invalid type: string, expected a boolean"},
      {"set_auto_start", Json::object(),
       "invalid args `enabled` for command `set_auto_start`: command set_auto_start missing required key enabled"},
      {"open_url", {{"url", nullptr}},
       "invalid args `url` for command `open_url`: invalid type: null, expected a string"},
      {"native_http_request", Json::object(),
       "invalid args `input` for command `native_http_request`: command native_http_request missing required key "
       "input"},
      {"ovpn_connect", {{"profileName", 7}},
       "invalid args `profileName` for command `ovpn_connect`: invalid type: number, expected a string"},
      {"ovpn_save_profile", {{"filename", "a.ovpn"}},
       "invalid args `content` for command `ovpn_save_profile`: command ovpn_save_profile missing required key "
       "content"},
      {"vpn_connect", {{"serverId", "edge-hk-1"}, {"protocol", 1}},
       "invalid args `protocol` for command `vpn_connect`: invalid type: number, expected a string or null"},
      {"singbox_set_sudo_password", {{"password", false}},
       "invalid args `password` for command `singbox_set_sudo_password`: invalid type: boolean, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command;
  // None of the refused calls reached the service.
  EXPECT_TRUE(service.methods().empty());
}

// The depth check runs on the raw argument object before any key is converted. It names the key it
// found even for a command that has no such argument.
TEST_F(ShellDispatcher, ArgumentsNestedTooDeepAreRefusedBeforeAnyConversion) {
  start();
  // nested(d) builds {"serverIds": ...} with d-1 nested empty arrays. The object is the first
  // level, so nested(129) holds 128 arrays and is one level over the limit of 128, while
  // nested(128) sits exactly at it.
  auto nested = [](size_t depth) {
    return Json::parse("{\"serverIds\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}");
  };
  EXPECT_EQ(error_of("vpn_ping_servers", nested(129)),
            "invalid args `serverIds` for command `vpn_ping_servers`: nested deeper than 128 levels");
  // At depth 2000, and for a command that expects input rather than serverIds, the depth refusal
  // still comes before the missing-key error.
  EXPECT_EQ(error_of("native_http_request", nested(2000)),
            "invalid args `serverIds` for command `native_http_request`: nested deeper than 128 levels");
  // At the limit the arguments are read as usual.
  EXPECT_EQ(error_of("vpn_ping_servers", nested(128)).rfind("invalid args `serverIds` for command `vpn_ping_servers`: "
                                                            "invalid type: array",
                                                            0),
            0u);
}

// Optional keys may be null or absent, and keys a command does not know are ignored. Both
// ovpn_connect calls therefore pass argument checking and fail later, in the body.
TEST_F(ShellDispatcher, OptionalArgumentsNullOrAbsentAndExtraKeysIgnored) {
  start();
  // Both reach the body, which fails on the missing profile file.
  const std::string missing = "Failed to read profile file: No such file or directory (os error 2)";
  EXPECT_EQ(error_of("ovpn_connect", {{"profileName", "x.ovpn"}, {"username", nullptr}, {"password", nullptr}}),
            missing);
  EXPECT_EQ(error_of("ovpn_connect", {{"profileName", "x.ovpn"}, {"vpnMode", "tun"}}), missing);
  // No argument object at all is an empty one.
  auto servers = shell_->call("vpn_list_servers", nullptr);
  ASSERT_TRUE(servers.ok()) << servers.error().message();
  EXPECT_EQ(servers->size(), 3u);
}

// The binary path the command answers must equal the one the registered SingBoxManager reports.
// After start the profiles folder exists under the test home, and ovpn_save_profile writes into
// it.
TEST_F(ShellDispatcher, ManagedObjectsComeFromTheRegistry) {
  auto& shell = start();
  auto registered = shell.app().state_of<commands::SingBoxManager>();
  ASSERT_NE(registered, nullptr);
  auto path = shell.call("singbox_binary_path");
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, registered->binary_path());
  ASSERT_NE(shell.app().state_of<commands::OvpnManager>(), nullptr);
  EXPECT_TRUE(fs::is_directory(root_ / "home" / ".quillon" / "profiles"));
  auto saved = shell.call("ovpn_save_profile", {{"filename", "a.ovpn"}, {"content", "remote 192.0.2.1 1194\n"}});
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_TRUE(fs::exists(root_ / "home" / ".quillon" / "profiles" / "a.ovpn"));
}

// System commands reach their bodies. read_tools_log returns records of the external tools the
// commands ran, which lets the test check that ipconfig got /flushdns and that the logs folder
// path was used.
TEST_F(ShellDispatcher, SystemCommandsReachTheirBodiesWithTheApplicationHandle) {
  auto& shell = start();
  auto info = shell.call("get_system_info");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ((*info)["os"], "windows");
  EXPECT_EQ((*info)["app_version"], "1.4.2");
  auto flushed = shell.call("flush_dns");
  ASSERT_TRUE(flushed.ok());
  EXPECT_EQ(*flushed, "DNS cache flushed");
  // open_logs_dir runs as a task and names the folder after the
  // application's identifier, which it reads through the handle.
  auto logs = shell.call("open_logs_dir");
  ASSERT_TRUE(logs.ok()) << logs.error().message();
  // The folder lands under root_/local and is named after the identifier com.quillon.desktop.
  EXPECT_TRUE(fs::is_directory(root_ / "local" / "com.quillon.desktop" / "logs"));
  auto reset = shell.call("reset_network");
  ASSERT_TRUE(reset.ok()) << reset.error().message();
  EXPECT_EQ(*reset, "Network reset complete");
  const auto log = read_tools_log();
  EXPECT_NE(log.find(R"({"tool":"ipconfig","argv":["/flushdns"]})"), std::string::npos) << log;
  EXPECT_NE(log.find("com.quillon.desktop/logs"), std::string::npos) << log;
}

// Two identical status calls in flight at once each get their own answer, delivered once, and each
// sends its own GetStatus request. The scripted reply carries state 3, which the command answers
// as "connected".
TEST_F(ShellDispatcher, ServiceAnswersReachEachCallOnItsOwn) {
  quillon::testing::FakeKorvald service;
  service.set_scenario({{"GetStatus", {{"reply", {{"state", 3}}}}}});
  auto& shell = start();
  // invoke returns at once with a future and a delivery counter, so both calls are outstanding
  // before either is awaited.
  auto first = shell.backend().invoke("main", std::string(framework::kAppOrigin), "singbox_status");
  auto second = shell.backend().invoke("main", std::string(framework::kAppOrigin), "singbox_status");
  for (auto* call : {&first, &second}) {
    ASSERT_EQ(call->answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto answer = call->answer.get();
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ((*answer)["state"], "connected");
    // A count of 1 means the answer was neither repeated nor dropped.
    EXPECT_EQ(call->deliveries->load(), 1);
  }
  EXPECT_EQ(service.methods(), (std::vector<std::string>{"GetStatus", "GetStatus"}));
}

// A listener that accepts and never speaks: a call to it waits for ever.
class SilentService {
 public:
  // Binding to loopback with a zeroed port lets the system pick a free port, which getsockname
  // then reads back. With a backlog of 8, connections complete without accept ever being called,
  // so a client connects and then waits for a reply that never comes.
  SilentService() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentService() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// With KORVALD_PORT set to the silent listener, the singbox_status task hangs. A second task and
// an inline command must still answer while it waits.
TEST_F(ShellDispatcher, ATaskWaitingOnTheServiceHoldsUpNoOtherCall) {
  SilentService silent;
  setenv("KORVALD_PORT", std::to_string(silent.port()).c_str(), 1);
  auto& shell = start();
  auto waiting = shell.backend().invoke("main", std::string(framework::kAppOrigin), "singbox_status");
  // Another task and an inline command answer while the first task waits.
  auto servers = shell.call("vpn_list_servers");
  EXPECT_TRUE(servers.ok());
  // "yes" fails set_auto_start's boolean check; a prompt error is enough to show the inline path
  // answered.
  auto inline_answer = shell.call("set_auto_start", {{"enabled", "yes"}});
  EXPECT_FALSE(inline_answer.ok());
  // The first call is still unanswered after 200 ms, so it really was waiting the whole time.
  EXPECT_EQ(waiting.answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
}

}  // namespace
}  // namespace quillon::shell
