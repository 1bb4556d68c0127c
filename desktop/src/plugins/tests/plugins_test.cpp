/*
 * Tests the shell, notification and store plugins on their own, each inside a RunningApp whose
 * permission check grants every call, so the answers come from the plugins' own rules. The `call`
 * helper sends a command as window "main" from the app origin and returns the framework's answer.
 * Shell tests record the addresses handed to the open handler. Notification tests record the title
 * and body of each shown notification. The store fixture gives each process its own temporary
 * folder, removed before and after each test, and then checks both the answers and the files
 * written.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "headless_fixture.h"
#include "notification_plugin.h"
#include "shell_plugin.h"
#include "store_plugin.h"

namespace quillon::plugins {
namespace {

using framework::testing::answer_of;
using framework::testing::main_window_context;
using framework::testing::RunningApp;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// The plugins on their own, every plugin call granted.
framework::AppContext open_context() {
  auto context = main_window_context();
  // Granting everything bypasses the main window's permission set, so each rejection checked below
  // is the plugin's own.
  context.permission_check = [](const framework::PermissionRequest&) { return framework::PermissionDecision::grant(); };
  return context;
}

framework::Answer call(RunningApp& app, const std::string& command, Json args = Json::object()) {
  auto pending = app.backend().invoke("main", "quillon://app", command, std::move(args));
  auto answer = answer_of(pending);
  // An empty answer becomes the error "no answer", so a test waiting for a value fails instead of
  // dereferencing nothing.
  if (!answer) return platform::Error("no answer");
  return *answer;
}

TEST(ShellPlugins, ShellOpenAndTheLinkScript) {
  std::vector<std::string> opened;
  framework::Builder builder;
  builder.plugin(make_shell_plugin(std::regex("^https://[a-z]."), [&](const std::string& address) -> platform::Status {
    opened.push_back(address);
    if (address == "https://broken") return platform::Error("handler failed");
    return {};
  }));
  RunningApp app(builder, open_context());
  EXPECT_TRUE(call(app, "plugin:shell|open", {{"path", "https://ok"}}).ok());
  // The handler's own error reaches the page unchanged.
  EXPECT_EQ(call(app, "plugin:shell|open", {{"path", "https://broken"}}).error().message(), "handler failed");
  EXPECT_EQ(call(app, "plugin:shell|open", {{"path", "http://ok"}}).error().message(),
            "address not allowed for opening: http://ok");
  EXPECT_EQ(call(app, "plugin:shell|open").error().message(),
            "invalid args `path` for command `open`: command open missing required key path");
  // The four process operations are refused whatever program is named.
  for (const char* op : {"execute", "spawn", "stdin_write", "kill"}) {
    EXPECT_EQ(call(app, std::string("plugin:shell|") + op, {{"program", "sh"}}).error().message(),
              "running programs through the shell is not allowed");
  }
  EXPECT_EQ(call(app, "plugin:shell|nope").error().message(), "Command plugin:shell|nope not found");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://ok", "https://broken"}));
  auto scripts = app.backend().config().init_scripts;
  ASSERT_EQ(scripts.size(), 1u);
  // The plugin adds exactly one init script, which calls shell open and refers to "_blank".
  EXPECT_NE(scripts[0].find("plugin:shell|open"), std::string::npos);
  EXPECT_NE(scripts[0].find("_blank"), std::string::npos);
}

TEST(ShellPlugins, WithoutARuleNothingOpens) {
  bool called = false;
  framework::Builder builder;
  builder.plugin(make_shell_plugin(std::nullopt, [&](const std::string&) -> platform::Status {
    called = true;
    return {};
  }));
  RunningApp app(builder, open_context());
  // With no rule, even a well-formed https address is refused before the handler runs.
  EXPECT_FALSE(call(app, "plugin:shell|open", {{"path", "https://example.com"}}).ok());
  EXPECT_FALSE(called);
}

TEST(ShellPlugins, Notifications) {
  std::vector<std::string> shown;
  framework::Builder builder;
  builder.plugin(make_notification_plugin([&](const Notification& n) { shown.push_back(n.title + "|" + n.body); }));
  RunningApp app(builder, open_context());
  EXPECT_TRUE(call(app, "plugin:notification|notify", {{"options", {{"title", "A"}, {"body", "b"}}}}).ok());
  EXPECT_TRUE(call(app, "plugin:notification|show", {{"title", "B"}}).ok());
  EXPECT_TRUE(call(app, "plugin:notification|batch", {{"notifications", {{{"title", "C"}}, {{"body", "d"}}}}}).ok());
  // A missing title or body shows as empty ("B|", "C|", "|d"). The batch shows its entries in the
  // order given.
  EXPECT_EQ(shown, (std::vector<std::string>{"A|b", "B|", "C|", "|d"}));
  EXPECT_EQ(*call(app, "plugin:notification|is_permission_granted"), true);
  EXPECT_EQ(*call(app, "plugin:notification|permission_state"), "granted");
  EXPECT_EQ(*call(app, "plugin:notification|get_pending"), Json::array());
  EXPECT_FALSE(call(app, "plugin:notification|nope").ok());
}

class ShellStorePlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test runs out of each other's folders. Removing the folder
    // means save must create it.
    folder_ = fs::temp_directory_path() / ("quillon-store-" + std::to_string(getpid()));
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(ShellStorePlugin, KeepsValuesAndSavesThemOwnerOnly) {
  framework::Builder builder;
  builder.plugin(make_store_plugin(folder_.string()));
  RunningApp app(builder, open_context());
  // Before any load, get_store answers null and opens nothing.
  EXPECT_TRUE(call(app, "plugin:store|get_store", {{"path", "settings.json"}})->is_null());
  auto rid = call(app, "plugin:store|load", {{"path", "settings.json"}});
  ASSERT_TRUE(rid.ok()) << rid.error().message();
  // get_store returns the same id that load gave, so a second lookup finds the store rather than
  // opening another.
  EXPECT_EQ(*call(app, "plugin:store|get_store", {{"path", "settings.json"}}), *rid);
  ASSERT_TRUE(call(app, "plugin:store|set", {{"rid", *rid}, {"key", "theme"}, {"value", "dark"}}).ok());
  ASSERT_TRUE(call(app, "plugin:store|set", {{"rid", *rid}, {"key", "n"}, {"value", 3}}).ok());
  EXPECT_EQ(*call(app, "plugin:store|get", {{"rid", *rid}, {"key", "theme"}}), Json::array({"dark", true}));
  EXPECT_EQ(*call(app, "plugin:store|get", {{"rid", *rid}, {"key", "none"}}), Json::array({nullptr, false}));
  EXPECT_EQ(*call(app, "plugin:store|has", {{"rid", *rid}, {"key", "n"}}), true);
  // Keys come back sorted ("n" before "theme") although "theme" was set first.
  EXPECT_EQ(*call(app, "plugin:store|keys", {{"rid", *rid}}), Json::array({"n", "theme"}));
  EXPECT_EQ(*call(app, "plugin:store|entries", {{"rid", *rid}}), Json::parse(R"([["n",3],["theme","dark"]])"));
  EXPECT_EQ(*call(app, "plugin:store|length", {{"rid", *rid}}), 2);
  ASSERT_TRUE(call(app, "plugin:store|save", {{"rid", *rid}}).ok());
  auto file = folder_ / "settings.json";
  EXPECT_EQ(Json::parse(std::ifstream(file)), Json::parse(R"({"n":3,"theme":"dark"})"));
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  // Only the owner may read or write the saved file (mode 0600).
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(*call(app, "plugin:store|delete", {{"rid", *rid}, {"key", "n"}}), true);
  // Deleting a missing key answers false, not an error.
  EXPECT_EQ(*call(app, "plugin:store|delete", {{"rid", *rid}, {"key", "n"}}), false);
  ASSERT_TRUE(call(app, "plugin:store|reload", {{"rid", *rid}}).ok());
  // Reload reads the saved file, so the unsaved delete of "n" is undone and both keys are back.
  EXPECT_EQ(*call(app, "plugin:store|length", {{"rid", *rid}}), 2);
  ASSERT_TRUE(call(app, "plugin:store|clear", {{"rid", *rid}}).ok());
  EXPECT_EQ(*call(app, "plugin:store|values", {{"rid", *rid}}), Json::array());
}

TEST_F(ShellStorePlugin, RefusesPathsOutsideItsFolderAndUnreadableFiles) {
  fs::create_directories(folder_);
  // An unterminated array, so reading the store fails and load must refuse it.
  std::ofstream(folder_ / "broken.json") << "[1, 2";
  framework::Builder builder;
  builder.plugin(make_store_plugin(folder_.string()));
  RunningApp app(builder, open_context());
  // Each name fails the plain-name check before any file is touched; the next check confirms
  // nothing was written above the folder.
  for (const char* path : {"../escape.json", "a/b.json", "..", ""}) {
    auto answer = call(app, "plugin:store|load", {{"path", path}});
    ASSERT_FALSE(answer.ok()) << path;
    EXPECT_EQ(answer.error().message().rfind("invalid store path: ", 0), 0u) << answer.error().message();
  }
  EXPECT_FALSE(fs::exists(folder_.parent_path() / "escape.json"));
  auto broken = call(app, "plugin:store|load", {{"path", "broken.json"}});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message().rfind("load store: ", 0), 0u) << broken.error().message();
  // A file nested far too deep is refused, not read into a crash.
  std::ofstream(folder_ / "deep.json") << "{\"k\":" << std::string(150000, '[') << std::string(150000, ']') << "}";
  auto deep = call(app, "plugin:store|load", {{"path", "deep.json"}});
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().message().find("is not a JSON object: nested deeper than 128 levels"), std::string::npos)
      << deep.error().message();
  EXPECT_EQ(call(app, "plugin:store|get", {{"rid", 99}, {"key", "x"}}).error().message(),
            "invalid args `rid` for command `get`: no open store with this id");
}

}  // namespace
}  // namespace quillon::plugins
