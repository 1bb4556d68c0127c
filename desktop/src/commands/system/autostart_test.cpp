// set_auto_start and the autostart plugin against the registry store that
// the stand-in `reg` also reads.
#include <gtest/gtest.h>

#include "autostart_plugin.h"
#include "framework/headless.h"
#include "headless_fixture.h"
#include "platform/registry.h"
#include "platform/registry_keys.h"
#include "platform/windows_tools.h"
#include "system_commands.h"
#include "system_test_env.h"

namespace quillon::commands::system {
namespace {

namespace reg = platform::registry;
using testing::SystemEnv;

constexpr const char* kName = "Aurelix";
// The command line enable writes: the quoted program path, then one blank and nothing else, since
// the plugin is made with no arguments.
const std::string kRunData = "\"/opt/Aurelix App/quillon-desktop.exe\" ";
const reg::Bytes kApproved = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::string kNotFound = "The system cannot find the file specified. (os error 2)";

framework::AppContext context() {
  framework::AppContext c;
  c.product_name = kName;
  c.identifier = "com.quillon.desktop";
  return c;
}

framework::App build_app() {
  framework::Builder builder;
  builder.plugin(make_launch_at_logon_plugin());
  auto app = builder.build(context(), std::make_shared<framework::HeadlessBackend>());
  if (!app) throw std::runtime_error(app.error().message());
  return *app;
}

// Reads this app's value under `key`. A failed read fails the test and gives nullopt, so callers
// compare against nullopt or the expected data.
std::optional<reg::Data> value(std::string_view key) {
  auto v = reg::get_value(key, kName);
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : std::nullopt;
}

class AutoStartTest : public ::testing::Test {
 protected:
  // A machine as Windows has it: both keys exist, with other entries.
  void SetUp() override {
    // Another program's Run value lets the tests check that only this app's value is ever touched.
    ASSERT_TRUE(reg::set_value(kRunKey, "OtherApp", std::string("C:\\other.exe")));
    ASSERT_TRUE(reg::create_key(kStartupApprovedKey));
  }
  platform::Result<Json> set(Json enabled) { return set_auto_start({{"enabled", enabled}}, app_); }

  // env_ is declared before app_, so the system environment already exists when build_app runs
  // during construction, which comes before SetUp.
  SystemEnv env_;
  framework::App app_ = build_app();
};

TEST_F(AutoStartTest, EnableWritesBothValuesAndTheStandInRegSeesThem) {
  for (int call = 0; call < 2; ++call) {  // a second enable writes the same again
    auto answer = set(true);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, Json(nullptr));
  }
  EXPECT_EQ(value(kRunKey), std::optional<reg::Data>(kRunData));
  EXPECT_EQ(value(kStartupApprovedKey), std::optional<reg::Data>(kApproved));
  EXPECT_EQ(*reg::get_value(kRunKey, "OtherApp"), std::optional<reg::Data>(std::string("C:\\other.exe")));

  // The reg tool reads the same store, so its query must show the value as REG_SZ with exactly the
  // command line written.
  auto queried = platform::tools::run("reg", {"query", std::string(kRunKey), "/v", kName});
  ASSERT_TRUE(queried);
  EXPECT_EQ(queried->out, "\nHKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\n    Aurelix    REG_SZ    " +
                              kRunData + "\n\n");
  auto approved = platform::tools::run("reg", {"query", std::string(kStartupApprovedKey), "/v", kName});
  ASSERT_TRUE(approved);
  // Only the value's own line is checked; twelve bytes show as 24 hex digits.
  EXPECT_NE(approved->out.find("    Aurelix    REG_BINARY    020000000000000000000000\n"), std::string::npos);
}

TEST_F(AutoStartTest, DisableRemovesOnlyTheRunValue) {
  ASSERT_TRUE(set(true));
  auto off = set(false);
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(*off, Json(nullptr));
  EXPECT_EQ(value(kRunKey), std::nullopt);
  // Disable leaves the StartupApproved value in place.
  EXPECT_EQ(value(kStartupApprovedKey), std::optional<reg::Data>(kApproved));

  // A second disable finds no value and fails with the system's not-found text.
  auto again = set(false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kNotFound);
}

TEST_F(AutoStartTest, WithoutTheStartupApprovedKeyOnlyTheRunValueIsWritten) {
  ASSERT_TRUE(*reg::delete_key(kStartupApprovedKey));
  auto answer = set(true);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(value(kRunKey), std::optional<reg::Data>(kRunData));
  EXPECT_FALSE(*reg::key_exists(kStartupApprovedKey)) << "the key is not made";
}

TEST_F(AutoStartTest, WithoutTheRunKeyBothDirectionsFail) {
  ASSERT_TRUE(*reg::delete_key(kRunKey));
  // With no Run key, enable and disable both fail before writing anything, and no StartupApproved
  // value appears either.
  for (bool enabled : {true, false}) {
    auto answer = set(enabled);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), kNotFound);
  }
  EXPECT_FALSE(*reg::key_exists(kRunKey));
  EXPECT_EQ(value(kStartupApprovedKey), std::nullopt);
}

TEST_F(AutoStartTest, ArgumentErrorsChangeNothing) {
  const struct {
    Json args;
    std::string text;
  } cases[] = {
      {{{"enabled", "true"}}, "invalid args `enabled` for command `set_auto_start`: invalid type: string, expected a boolean"},
      {Json::object(), "invalid args `enabled` for command `set_auto_start`: command set_auto_start missing required key enabled"},
      {{{"enabled", 1}}, "invalid args `enabled` for command `set_auto_start`: invalid type: number, expected a boolean"},
  };
  // Each malformed `enabled` is refused with a text naming the argument and the command. The Run
  // value is still absent afterwards, so no case reached the registry.
  for (const auto& c : cases) {
    auto answer = set_auto_start(c.args, app_);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), c.text);
  }
  EXPECT_EQ(value(kRunKey), std::nullopt);
}

TEST_F(AutoStartTest, StoreFailuresAreReported) {
  // Without WINDOWS_REGISTRY_DIR the store cannot be found, and the error text says so.
  env_.unset("WINDOWS_REGISTRY_DIR");
  auto answer = set(true);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "registry not available: WINDOWS_REGISTRY_DIR is not set");
}

TEST(AutoStartCommandLine, TheProgramPathIsQuoted) {
  // A path with blanks stays one quoted token; with no arguments, the line ends in the single
  // blank after the closing quote.
  EXPECT_EQ(LaunchAtLogOn("A", "C:\\Program Files\\Aurelix\\a.exe", {}).command_line(),
            "\"C:\\Program Files\\Aurelix\\a.exe\" ");
  // Arguments follow one blank after the quote and are separated by single blanks.
  EXPECT_EQ(LaunchAtLogOn("A", "C:\\a.exe", {"--minimized", "--x"}).command_line(), "\"C:\\a.exe\" --minimized --x");
  SystemEnv env;
  ASSERT_TRUE(reg::create_key(kRunKey));
  // A program path holding a double quote is refused before any write, so no value named A exists
  // afterwards.
  auto refused = LaunchAtLogOn("A", "C:\\a\" & calc.exe", {}).enable();
  ASSERT_FALSE(refused);
  EXPECT_EQ(*reg::get_value(kRunKey, "A"), std::nullopt);
}

TEST(AutoStartPlugin, ServesThePagesOperationsAndNeedsAProductName) {
  SystemEnv env;
  ASSERT_TRUE(reg::create_key(kRunKey));
  framework::Builder builder;
  builder.plugin(make_launch_at_logon_plugin());
  auto ctx = framework::testing::main_window_context();
  ctx.product_name = kName;
  // Every permission check is granted, so the page's calls reach the plugin.
  ctx.permission_check = [](const framework::PermissionRequest&) { return framework::PermissionDecision::grant(); };
  framework::testing::RunningApp running(builder, ctx);
  auto call = [&](const std::string& op) {
    // Calls name the plugin autostart, with the operation after the bar, the form the page sends.
    auto c = running.backend().invoke("main", "quillon://app", "plugin:autostart|" + op);
    auto answer = framework::testing::answer_of(c);
    EXPECT_TRUE(answer) << op << " got no answer";
    return answer ? *answer : framework::Answer(platform::Error("no answer"));
  };
  // The Run key exists but holds no value for kName, so the first query answers false.
  EXPECT_EQ(*call("is_enabled"), nlohmann::json(false));
  EXPECT_EQ(*call("enable"), nlohmann::json(nullptr));
  EXPECT_EQ(*call("is_enabled"), nlohmann::json(true));
  EXPECT_EQ(value(kRunKey), std::optional<reg::Data>(kRunData));
  EXPECT_EQ(*call("disable"), nlohmann::json(nullptr));
  auto again = call("disable");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kNotFound);

  framework::Builder nameless;
  nameless.plugin(make_launch_at_logon_plugin());
  // An empty context has no product name, so the plugin's init fails and the build fails with it.
  auto built = nameless.build(framework::AppContext{}, std::make_shared<framework::HeadlessBackend>());
  EXPECT_FALSE(built);
}

}  // namespace
}  // namespace quillon::commands::system
