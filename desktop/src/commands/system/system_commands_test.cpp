// open_url, flush_dns, get_system_info and open_logs_dir on a scratch
// machine whose Windows tools are the recording stand-ins.
#include "system_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "autostart_plugin.h"
#include "framework/headless.h"
#include "open_rule.h"
#include "system_test_env.h"

namespace quillon::commands::system {
namespace {

using testing::SystemEnv;
using nlohmann::json;
namespace fs = std::filesystem;

// An application as start-up builds it, reduced to what these commands
// read: its context and the launch-at-log-on plugin.
framework::App build_app(const std::string& identifier = "com.quillon.desktop") {
  // Only the launch-at-log-on plugin is added, since set_auto_start looks its state up through the
  // app. The headless backend means no window system is needed.
  framework::Builder builder;
  builder.plugin(make_launch_at_logon_plugin());
  framework::AppContext context;
  context.product_name = "Aurelix";
  context.identifier = identifier;
  auto app = builder.build(context, std::make_shared<framework::HeadlessBackend>());
  // Build failures throw, so a test stops at once with the builder's message instead of using an
  // unusable app.
  if (!app) throw std::runtime_error(app.error().message());
  return *app;
}

// As these cases show, lowercase http and https with a host of at least two characters are
// allowed, and so are mailto with content and tel with digits. The rule refuses a host starting
// with "-" or ".", an upper-case scheme, file paths, bare names, other schemes, "+" in tel, a
// leading space, line breaks, UNC paths and empty text.
TEST(OpenRule, WhichAddressesTheDefaultHandlerGets) {
  for (const char* yes : {"https://ab", "http://localhost:8080/x?y=1", "https://example.test/a&b|c^d\"e",
                          "mailto:support@example.test", "tel:12345", "https://_x", "http://9z"}) {
    EXPECT_TRUE(may_open_with_default_handler(yes)) << yes;
  }
  for (const char* no : {"https://a", "https://", "https://-ab", "https://.ab", "HTTPS://example.test",
                         "file:///C:/Windows/System32/calc.exe", "C:\\Windows\\System32\\calc.exe", "calc.exe",
                         "javascript:alert(1)", "ftp://example.test", "tel:+12345", " https://ab", "https:/ab",
                         "https://a\nb", "https://a\rb", "mailto:", "\\\\server\\share\\x.exe", ""}) {
    EXPECT_FALSE(may_open_with_default_handler(no)) << no;
  }
}

TEST(OpenUrl, HandsOnlyAllowedAddressesToTheHandlerAndAlwaysAnswersNull) {
  SystemEnv env;
  // Shell metacharacters, a percent-sign variable and a command substitution must reach the
  // handler unchanged and as a single argument.
  const std::string tricky = "https://example.test/?q=a&b|c^d\"e'f%PATH% $(id)";
  auto opened = open_url({{"url", tricky}});
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, Json(nullptr));
  // The handoff is recorded as a run of explorer with the address as its only argument.
  // wait_for_runs polls because open_url does not wait for the start.
  EXPECT_EQ(env.wait_for_runs(1), std::vector<json>{SystemEnv::run("explorer", {tricky})});

  for (const char* refused : {"C:\\Windows\\System32\\calc.exe", "file:///etc/passwd", "notepad", "https://a"}) {
    auto answer = open_url({{"url", refused}});
    ASSERT_TRUE(answer) << refused;
    EXPECT_EQ(*answer, Json(nullptr));
  }
  // A refused address starts nothing. Because any start would be detached, the test pauses before
  // counting so that a late run would still be seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(env.runs().size(), 1u) << "a refused address starts nothing";

  // With no tools folder nothing can be started, yet open_url still answers null.
  env.unset("WINDOWS_TOOLS_DIR");
  auto without_handler = open_url({{"url", "https://example.test/"}});
  ASSERT_TRUE(without_handler);
  EXPECT_EQ(*without_handler, Json(nullptr));
}

TEST(OpenUrl, ArgumentErrors) {
  SystemEnv env;
  const struct {
    Json args;
    std::string text;
  } cases[] = {
      {Json::object(), "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {nullptr, "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {{{"url", 5}}, "invalid args `url` for command `open_url`: invalid type: number, expected a string"},
      {{{"url", nullptr}}, "invalid args `url` for command `open_url`: invalid type: null, expected a string"},
  };
  // Each bad argument set must fail with exactly the check's text; a null object is treated like
  // {}. The check on runs below confirms no tool started.
  for (const auto& c : cases) {
    auto answer = open_url(c.args);
    ASSERT_FALSE(answer) << c.args.dump();
    EXPECT_EQ(answer.error().message(), c.text);
  }
  EXPECT_TRUE(env.runs().empty());
}

TEST(FlushDns, RunsIpconfigAndAnswersTheTextWhateverHappens) {
  SystemEnv env;
  // ipconfig is made to exit with 1, yet the answer and the recorded arguments are unchanged.
  env.rules(json::array({{{"tool", "ipconfig"}, {"exit", 1}}}));
  auto answer = flush_dns(Json::object());
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Json("DNS cache flushed"));
  EXPECT_EQ(env.runs(), std::vector<json>{SystemEnv::run("ipconfig", {"/flushdns"})});
  // Even with ipconfig unavailable, the answer is the same text.
  env.unset("WINDOWS_TOOLS_DIR");
  auto without_tool = flush_dns(Json::object());
  ASSERT_TRUE(without_tool);
  EXPECT_EQ(*without_tool, Json("DNS cache flushed"));
}

TEST(GetSystemInfo, TheHostNameAndTheFixedValues) {
  const struct {
    std::string output;  // what "hostname" prints; "-" for no tool
    int exit;
    std::string hostname;
  } cases[] = {
      {"DESKTOP-7Q2\r\n", 0, "DESKTOP-7Q2"},
      {" \t d\xC3\xA9sk\xE2\x80\x83\n", 0, "d\xC3\xA9sk"},  // Unicode white space trimmed too
      {"", 1, ""},                                          // the exit code is not looked at
      {"caf\xE9\r\n", 0, "unknown"},                        // not UTF-8
      {"-", 0, "unknown"},
  };
  // Each case gets a fresh environment so the recorded runs hold only that case's hostname call.
  for (const auto& c : cases) {
    SystemEnv env;
    if (c.output == "-") {
      env.unset("WINDOWS_TOOLS_DIR");
    } else {
      // The tool's standard output is the contents of out.txt, written beside the rules file, and
      // its exit code is taken from the case.
      env.rules(json::array({{{"tool", "hostname"}, {"stdout", "out.txt"}, {"exit", c.exit}}}), {{"out.txt", c.output}});
    }
    auto info = get_system_info(Json::object());
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, Json({{"os", "windows"},
                           {"os_version", "Windows"},
                           {"arch", "x86_64"},
                           {"hostname", c.hostname},
                           {"app_version", "1.4.2"}}))
        << c.output;
    // With the tools folder unset no run can be recorded, so the run list is compared only when
    // the tool exists.
    if (c.output != "-") {
      EXPECT_EQ(env.runs(), std::vector<json>{SystemEnv::run("hostname", {})});
    }
  }
}

TEST(OpenLogsDir, CreatesTheFolderAndShowsIt) {
  SystemEnv env;
  auto app = build_app();
  // The environment points LOCALAPPDATA at root/local, so the folder lands under the app's
  // identifier there.
  const std::string dir = (env.root() / "local" / "com.quillon.desktop" / "logs").string();
  // The second pass shows that an existing folder is not an error and that explorer starts again,
  // giving two recorded runs.
  for (size_t call = 1; call <= 2; ++call) {
    auto answer = open_logs_dir(Json::object(), app);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, Json(nullptr));
    EXPECT_TRUE(fs::is_directory(dir));
    auto runs = env.wait_for_runs(call);
    ASSERT_EQ(runs.size(), call);
    EXPECT_EQ(runs.back(), SystemEnv::run("explorer", {dir}));
  }

  // A plain file used as LOCALAPPDATA makes folder creation fail, and the OS error text becomes
  // the message.
  std::ofstream(env.root() / "not-a-folder") << "x";
  env.set("LOCALAPPDATA", (env.root() / "not-a-folder").string());
  auto blocked = open_logs_dir(Json::object(), app);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "Not a directory (os error 20)");

  env.set("LOCALAPPDATA", (env.root() / "local").string());
  // With no tools folder, the logs folder is still created but explorer cannot start, and that
  // failure is the command's error.
  env.unset("WINDOWS_TOOLS_DIR");
  auto no_explorer = open_logs_dir(Json::object(), app);
  ASSERT_FALSE(no_explorer);
  EXPECT_EQ(no_explorer.error().message(), "tool not available: explorer");
}

}  // namespace
}  // namespace quillon::commands::system
