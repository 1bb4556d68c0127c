/*
 * Tests the connection command table both through invoke and through the built quillon-cmd
 * program. The fixture gives each test process its own HOME folder and points KORVALD_PORT at a
 * port from testing::closed_port, then builds both managers and a context that points at them.
 * error_of runs one call that must fail and hands back its message, so most tests compare error
 * text directly. The last test runs the harness as a child process, feeds its standard input
 * through a pipe and checks its exit code, standard output and standard error.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "command_table.h"
#include "testdata/fake_service.h"

namespace quillon::commands {
namespace {

namespace fs = std::filesystem;

class CommandTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps two test processes that run at once from sharing one folder.
    home_ = fs::temp_directory_path() / ("command-table-" + std::to_string(getpid()));
    fs::create_directories(home_);
    // Both variables are set before the managers are built, and the harness children started later
    // inherit them.
    setenv("HOME", home_.c_str(), 1);
    setenv("KORVALD_PORT", std::to_string(testing::closed_port()).c_str(), 1);
    // The managers sit in std::optional so they can be built here, after the environment is set,
    // and not when the fixture is constructed.
    singbox_.emplace(SingBoxManager::create());
    ovpn_.emplace((home_ / "profiles").string());
    // The context holds raw pointers to the fixture's own members, so it stays valid only while
    // the fixture lives.
    context_ = {&*singbox_, &*ovpn_, &runtime_};
  }
  void TearDown() override { fs::remove_all(home_); }

  // A null context means the fixture's. If the call succeeds, an expectation failure is recorded
  // and "" is returned.
  std::string error_of(std::string_view name, const Json& args, const CommandContext* context = nullptr) {
    auto answer = invoke(connection_commands(), name, args, context ? *context : context_);
    EXPECT_FALSE(answer.ok()) << name;
    return answer.ok() ? "" : answer.error().message();
  }

  fs::path home_;
  Runtime runtime_;
  std::optional<SingBoxManager> singbox_;
  std::optional<OvpnManager> ovpn_;
  CommandContext context_;
};

// The names are sorted first, so the test does not depend on the table's order.
TEST_F(CommandTableTest, TheTwentyOneNames) {
  std::vector<std::string> names;
  for (const auto& c : connection_commands()) names.emplace_back(c.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "ovpn_clear_sudo_password", "ovpn_connect", "ovpn_disconnect", "ovpn_import_profile",
                       "ovpn_list_profiles", "ovpn_save_profile", "ovpn_set_sudo_password", "ovpn_status",
                       "singbox_binary_path", "singbox_clear_sudo_password", "singbox_connect", "singbox_disconnect",
                       "singbox_is_installed", "singbox_set_sudo_password", "singbox_status", "singbox_traffic_stats",
                       "vpn_connect", "vpn_disconnect", "vpn_list_servers", "vpn_ping_servers", "vpn_status"}));
}

TEST_F(CommandTableTest, NamesMatchExactly) {
  // Each name differs from a real one by letter case, a trailing blank or a missing letter, or is
  // empty or unknown. The error text repeats the name exactly as it was given.
  for (std::string name : {"Singbox_status", "singbox_status ", "singbox_statu", "vpn_", "", "open_url"}) {
    EXPECT_EQ(error_of(name, Json::object()), "Command " + name + " not found");
  }
}

TEST_F(CommandTableTest, ArgumentErrors) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // Arguments are checked in table order. With configJson "{}" and protocol true, the first
  // argument passes and the second fails. For vpn_connect, the missing serverId is reported even
  // though protocol is given. A list that mixes strings and numbers is reported as "array".
  const std::vector<Case> cases{
      {"singbox_connect", Json::object(),
       "invalid args `configJson` for command `singbox_connect`: command singbox_connect missing required key configJson"},
      {"singbox_connect", {{"configJson", 5}},
       "invalid args `configJson` for command `singbox_connect`: invalid type: number, expected a string"},
      {"singbox_connect", {{"configJson", nullptr}},
       "invalid args `configJson` for command `singbox_connect`: invalid type: null, expected a string"},
      {"singbox_connect", {{"configJson", "{}"}, {"protocol", true}},
       "invalid args `protocol` for command `singbox_connect`: invalid type: boolean, expected a string or null"},
      {"vpn_connect", {{"protocol", "trojan"}},
       "invalid args `serverId` for command `vpn_connect`: command vpn_connect missing required key serverId"},
      {"vpn_ping_servers", {{"serverIds", Json::array({"a", 1})}},
       "invalid args `serverIds` for command `vpn_ping_servers`: invalid type: array, expected a list of strings or null"},
      {"ovpn_set_sudo_password", Json::object(),
       "invalid args `password` for command `ovpn_set_sudo_password`: command ovpn_set_sudo_password missing required key password"},
      {"singbox_set_sudo_password", {{"password", 1}},
       "invalid args `password` for command `singbox_set_sudo_password`: invalid type: number, expected a string"},
      {"ovpn_save_profile", {{"filename", "a.ovpn"}},
       "invalid args `content` for command `ovpn_save_profile`: command ovpn_save_profile missing required key content"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command;
}

TEST_F(CommandTableTest, OptionalArgumentsAndExtraKeys) {
  // null and absent mean the same; unknown keys are ignored. The call then
  // fails in the body, at the profile read.
  EXPECT_EQ(error_of("ovpn_connect", {{"profileName", "x.ovpn"}, {"username", nullptr}, {"password", nullptr},
                                      {"vpnMode", "tun"}}),
            "Failed to read profile file: No such file or directory (os error 2)");
  // With serverIds null, the answer has as many entries as vpn_list_servers returns: 3 here.
  auto pinged = invoke(connection_commands(), "vpn_ping_servers", {{"serverIds", nullptr}}, context_);
  ASSERT_TRUE(pinged.ok());
  EXPECT_EQ(pinged->size(), 3u);
  // nullptr is given as the arguments to test the rule that null arguments count as an empty
  // object.
  auto listed = invoke(connection_commands(), "vpn_list_servers", nullptr, context_);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 3u);
  auto path = invoke(connection_commands(), "singbox_binary_path", Json::object(), context_);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, singbox_->binary_path());
  auto installed = invoke(connection_commands(), "singbox_is_installed", Json::object(), context_);
  ASSERT_TRUE(installed.ok());
  EXPECT_EQ(json_text(*installed), "false");
  // Both password commands answer JSON null when they succeed.
  for (const char* name : {"singbox_set_sudo_password", "ovpn_set_sudo_password"}) {
    auto answer = invoke(connection_commands(), name, {{"password", "secret"}}, context_);
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(answer->is_null());
  }
}

TEST_F(CommandTableTest, ManagedObjectsMustBeRegistered) {
  // Both managers are null here, but the runtime is kept.
  CommandContext none{nullptr, nullptr, &runtime_};
  EXPECT_EQ(error_of("singbox_binary_path", Json::object(), &none),
            "invalid args `manager` for command `singbox_binary_path`: state SingBoxManager is not registered");
  // The body never runs: serverId is present, yet the call fails on the managed object. The error
  // names the managed key, which for vpn_connect is "singboxManager".
  EXPECT_EQ(error_of("vpn_connect", {{"serverId", "x"}}, &none),
            "invalid args `singboxManager` for command `vpn_connect`: state SingBoxManager is not registered");
  EXPECT_EQ(error_of("ovpn_status", Json::object(), &none),
            "invalid args `manager` for command `ovpn_status`: state OvpnManager is not registered");
  // vpn_list_servers takes no managed object, so it runs without either manager.
  EXPECT_TRUE(invoke(connection_commands(), "vpn_list_servers", Json::object(), none).ok());
}

// exit_code is -1 when the child did not exit normally, for example when a signal killed it.
struct Ran {
  int exit_code;
  std::string out, err;
};

// Runs the harness with `input` on its standard input.
Ran run_harness(std::vector<std::string> args, const std::string& input) {
  // BUILD_ROOT is a compile-time macro that points at the build tree holding the harness program.
  std::string program = std::string(BUILD_ROOT) + "/bin/quillon-cmd";
  int in[2], out[2], err[2];
  // pipe returns 0 or -1, so the OR of the three results is 0 only if all three pipes were made.
  EXPECT_EQ(pipe(in) | pipe(out) | pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child closes all six original descriptors once they are copied. While it kept in[1]
    // open, its standard input would never reach end of file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // execv returns only when it fails. _exit ends the child without running the parent's exit
    // handlers or test state.
    _exit(127);
  }
  // The parent closes the child's ends, so that each read below sees end of file once the child
  // exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Closing the write end after the whole input is written gives the child end of file on its
  // standard input.
  close(in[1]);
  auto drain = [](int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
  };
  Ran ran{};
  ran.out = drain(out[0]);
  ran.err = drain(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

TEST_F(CommandTableTest, Harness) {
  // In call mode the harness prints the answer's JSON and a newline, then exits with 0.
  auto pinged = run_harness({"call", "vpn_ping_servers", R"({"serverIds":[]})"}, "");
  EXPECT_EQ(pinged.exit_code, 0);
  EXPECT_EQ(pinged.out, "[]\n");

  // An unknown command gives exit code 1, nothing on standard output, and the message on standard
  // error.
  auto unknown = run_harness({"call", "nope", "{}"}, "");
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "Command nope not found\n");

  // singbox_status is given no arguments, and the inherited closed port makes it fail with
  // "transport error".
  auto down = run_harness({"call", "singbox_status"}, "");
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_EQ(down.err, "transport error\n");

  // In session mode each line is a name with optional JSON arguments after a blank. An empty line
  // gives no answer. Each answer is one line holding either {"ok":…} or {"error":…}. The session
  // exits with 0 even when some calls fail.
  auto session = run_harness({"session"}, "singbox_is_installed\n\nvpn_ping_servers {\"serverIds\":[]}\n"
                                          "singbox_connect {}\nvpn_list_servers {not json\n");
  EXPECT_EQ(session.exit_code, 0);
  EXPECT_EQ(session.out,
            "{\"ok\":false}\n{\"ok\":[]}\n"
            "{\"error\":\"invalid args `configJson` for command `singbox_connect`: command singbox_connect missing "
            "required key configJson\"}\n"
            "{\"error\":\"arguments are not valid JSON\"}\n");

  // Running the harness with no arguments at all gives exit code 2.
  EXPECT_EQ(run_harness({}, "").exit_code, 2);
}

}  // namespace
}  // namespace quillon::commands
