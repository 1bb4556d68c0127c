// The system commands and the HTTP bridge end to end: called by name
// through build/bin/quillon-cmd, the program's own dispatcher on the
// headless backend, with the stand-in tools and a scratch registry.
// (check_public_ip is left out: the build's echo service is outside.)
#include <gtest/gtest.h>

#include "../../http/testdata/http_fixture.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/registry_keys.h"
#include "system_test_env.h"

namespace quillon::commands::system {
namespace {

namespace reg = platform::registry;
using nlohmann::json;
using testing::SystemEnv;
namespace fs = std::filesystem;

// What one run of the program gave: its exit code, and its output and error streams with trailing
// newlines removed.
struct Answer {
  int exit_code;
  std::string out;  // the JSON answer
  std::string err;  // the error text
};

class QuillonCmdTest : public ::testing::Test {
 protected:
  Answer call(const std::string& name, const json& args = json::object()) {
    platform::ProcessSpec spec;
    spec.program = std::string(BUILD_ROOT) + "/bin/quillon-cmd";
    spec.args = {"call", name, args.dump()};
    // HOME points at the scratch root and KORVALD_PORT at a closed port, so no call reaches a
    // service.
    spec.env = {{"HOME", env_.root().string()}, {"KORVALD_PORT", std::to_string(http::testing::closed_port())}};
    auto r = platform::run_captured(spec);
    // A program that could not be run fails the test and gives an empty answer.
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    auto trim = [](std::string s) {
      while (!s.empty() && s.back() == '\n') s.pop_back();
      return s;
    };
    return {r->exit_code, trim(r->out), trim(r->err)};
  }
  json ok(const std::string& name, const json& args = json::object()) {
    auto a = call(name, args);
    EXPECT_EQ(a.exit_code, 0) << name << ": " << a.err;
    // Only a zero exit code has its output parsed as JSON; any other gives null.
    return a.exit_code == 0 ? json::parse(a.out) : json();
  }

  SystemEnv env_;
};

TEST_F(QuillonCmdTest, SystemCommands) {
  // hostname prints the name with a CRLF, and get_system_info must report it without the line end.
  env_.rules(json::array({{{"tool", "hostname"}, {"stdout", "host.txt"}}}), {{"host.txt", "QUILLON-PC\r\n"}});
  EXPECT_EQ(ok("get_system_info"), json({{"os", "windows"},
                                         {"os_version", "Windows"},
                                         {"arch", "x86_64"},
                                         {"hostname", "QUILLON-PC"},
                                         {"app_version", "1.4.2"}}));
  EXPECT_EQ(ok("flush_dns"), json("DNS cache flushed"));
  EXPECT_EQ(ok("open_url", {{"url", "https://example.test/?a=1&b=2"}}), json(nullptr));
  // The file path also answers null, but the checks below show it was never handed to explorer.
  EXPECT_EQ(ok("open_url", {{"url", "C:\\Windows\\System32\\calc.exe"}}), json(nullptr));
  EXPECT_EQ(ok("open_logs_dir"), json(nullptr));
  const std::string logs = (env_.root() / "local" / "com.quillon.desktop" / "logs").string();
  EXPECT_TRUE(fs::is_directory(logs));

  // Runs are searched only once four are recorded, and their order is not checked.
  auto runs = env_.wait_for_runs(4);  // hostname, ipconfig and two explorer runs
  auto ran = [&](const json& expected) { return std::find(runs.begin(), runs.end(), expected) != runs.end(); };
  EXPECT_TRUE(ran(SystemEnv::run("ipconfig", {"/flushdns"})));
  EXPECT_TRUE(ran(SystemEnv::run("explorer", {"https://example.test/?a=1&b=2"})));
  EXPECT_TRUE(ran(SystemEnv::run("explorer", {logs})));
  EXPECT_FALSE(ran(SystemEnv::run("explorer", {"C:\\Windows\\System32\\calc.exe"})));

  // A string where a boolean is wanted gives exit code 1 and the argument error on the error
  // stream.
  auto bad = call("set_auto_start", {{"enabled", "true"}});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "invalid args `enabled` for command `set_auto_start`: invalid type: string, expected a boolean");
}

// Arguments nested 150,000 levels deep get an error, and the program goes
// on to the next call.
TEST_F(QuillonCmdTest, ArgumentsNestedTooDeepAreRefused) {
  const fs::path input = env_.root() / "session.txt";
  // Three session lines: the deeply nested arguments, unbalanced brackets, then a call with no
  // arguments.
  std::ofstream(input) << "vpn_status {\"a\":" << std::string(150000, '[') << std::string(150000, ']') << "}\n"
                       << "vpn_status [[[]]\n"
                       << "singbox_is_installed\n";
  platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  // The shell passes the program as $0 and the input file as $1, and exec replaces the shell, so
  // the program reads the file on its standard input.
  spec.args = {"-c", "exec \"$0\" session < \"$1\"", std::string(BUILD_ROOT) + "/bin/quillon-cmd", input.string()};
  spec.env = {{"HOME", env_.root().string()}, {"KORVALD_PORT", std::to_string(http::testing::closed_port())}};
  auto r = platform::run_captured(spec);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  // Each input line gets its own answer line, so the first two errors do not end the session.
  EXPECT_EQ(r->out, "{\"error\":\"arguments are nested deeper than 128 levels\"}\n"
                    "{\"error\":\"arguments are not valid JSON\"}\n"
                    "{\"ok\":false}\n");
}

TEST_F(QuillonCmdTest, AutoStartEntriesLandInTheRegistry) {
  // Both keys are made first, since set_auto_start never creates them.
  const std::string run_key = "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  const std::string approved_key = "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
  ASSERT_TRUE(reg::create_key(run_key));
  ASSERT_TRUE(reg::create_key(approved_key));
  EXPECT_EQ(ok("set_auto_start", {{"enabled", true}}), json(nullptr));
  EXPECT_EQ(*reg::get_value(run_key, "Aurelix"), std::optional<reg::Data>(std::string("\"/opt/Aurelix App/quillon-desktop.exe\" ")));
  EXPECT_EQ(*reg::get_value(approved_key, "Aurelix"),
            std::optional<reg::Data>(reg::Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ok("set_auto_start", {{"enabled", false}}), json(nullptr));
  EXPECT_EQ(*reg::get_value(run_key, "Aurelix"), std::nullopt);
  // A second disable exits with 1 and the system's not-found text.
  auto again = call("set_auto_start", {{"enabled", false}});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "The system cannot find the file specified. (os error 2)");
}

TEST_F(QuillonCmdTest, NetworkResetWithoutTheService) {
  ASSERT_TRUE(reg::set_value("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "ProxyEnable",
                             uint32_t{1}));
  EXPECT_EQ(ok("reset_network"), json("Network reset complete"));
  // Eleven runs: seven common steps, the DNS script, then ipconfig flush, release and renew.
  EXPECT_EQ(env_.runs().size(), 11u) << "the fallback road";
  EXPECT_EQ(*reg::get_value("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "ProxyEnable"),
            std::optional<reg::Data>(uint32_t{0}));
}

TEST_F(QuillonCmdTest, NativeHttpRequest) {
  http::testing::TestPki pki;
  http::testing::HttpFixture fixture(pki);
  auto answer = ok("native_http_request", {{"input",
                                            {{"method", "post"},
                                             {"url", fixture.http("/status/201?body=made&ctype=text/plain")},
                                             {"headers", {{"X-A", "1"}}},
                                             {"body", "payload"},
                                             {"timeout_ms", 5000}}}});
  // The answer carries status 201, plus the body and content type that the URL's query asked the
  // fixture for.
  EXPECT_EQ(answer, json({{"status", 201}, {"body", "made"}, {"headers", {{"content-type", "text/plain"}}}}));
  auto seen = fixture.requests().at(0);
  // The method was given in lower case, yet the fixture sees POST.
  EXPECT_EQ(seen["method"], "POST");
  // The fixture records the received body in hex form.
  EXPECT_EQ(seen["body_hex"], "7061796c6f6164");

  // The fixture's authority is not among the program's roots.
  auto refused = call("native_http_request", {{"input", {{"method", "GET"}, {"url", fixture.https("good", "/echo")}}}});
  EXPECT_EQ(refused.exit_code, 1);
  // Only the connection-failure part of the error text is checked.
  EXPECT_NE(refused.err.find(": Connection Failed: "), std::string::npos) << refused.err;

  // Without `input`, the call is refused with the missing-key text.
  auto missing = call("native_http_request", json::object());
  EXPECT_EQ(missing.err, "invalid args `input` for command `native_http_request`: "
                         "command native_http_request missing required key input");
}

}  // namespace
}  // namespace quillon::commands::system
