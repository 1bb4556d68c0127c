/*
 * Tests plugin registration and the path a command of the form plugin:name|operation takes through
 * the permission check to plugin code. RecordingPlugin writes each init and handle call into a
 * shared log, so a test can see which plugin code ran and in what order. A build fails on a
 * repeated plugin name, including the name of a plugin the framework registers itself, or on a
 * failed init. Without a permission check every plugin command is refused. With one, only granted
 * requests reach a plugin or the built-in window and process operations, whose effects show in the
 * headless backend's window records and in the run events.
 */
#include <gtest/gtest.h>

#include "headless_fixture.h"

namespace quillon::framework {
namespace {

using testing::answer_of;
using testing::main_window_context;
using testing::RunningApp;
constexpr const char* kApp = "quillon://app";

// Test plugin named at construction. log_ refers to the test's vector, which must outlive the
// plugin.
class RecordingPlugin : public Plugin {
 public:
  RecordingPlugin(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  std::string name() const override { return name_; }
  // The plugin named broken fails its init, and Builder::build then fails with the plugin's name
  // prefixed to this message.
  platform::Status init(App&) override {
    log_.push_back("init " + name_);
    if (name_ == "broken") return platform::Error("no store file");
    return {};
  }
  std::string init_script() const override { return "/*" + name_ + "*/"; }
  // Handles only the open operation, answering with the call's own arguments. Any other operation
  // is logged first and then returns false, which the framework reports as not found.
  bool handle(const std::string& op, Invocation& call) override {
    log_.push_back("handle " + name_ + " " + op);
    if (op != "open") return false;
    call.resolve(call.args());
    return true;
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

TEST(FrameworkParsePluginCommand, Cases) {
  struct Case {
    const char* command;
    const char* plugin;  // null: not a plugin command
    const char* operation;
  };
  // A plugin command must start with the exact lowercase prefix plugin: and contain exactly one
  // bar, with non-empty text on both sides of it.
  const Case cases[] = {
      {"plugin:shell|open", "shell", "open"},
      {"plugin:window|start_dragging", "window", "start_dragging"},
      {"plugin:shell|", nullptr, nullptr},
      {"plugin:|open", nullptr, nullptr},
      {"plugin:shell", nullptr, nullptr},
      {"plugin:a|b|c", nullptr, nullptr},
      {"shell|open", nullptr, nullptr},
      {"Plugin:shell|open", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_plugin_command(c.command);
    if (!c.plugin) {
      EXPECT_FALSE(parsed) << c.command;
      continue;
    }
    ASSERT_TRUE(parsed) << c.command;
    EXPECT_EQ(parsed->plugin, c.plugin);
    EXPECT_EQ(parsed->operation, c.operation);
  }
}

TEST(FrameworkPlugins, InitInOrderAndGiveTheirScriptsToTheBackend) {
  std::vector<std::string> log;
  Builder builder;
  builder.plugin(std::make_unique<RecordingPlugin>("autostart", log));
  builder.plugin(std::make_unique<RecordingPlugin>("shell", log));
  RunningApp running(builder, main_window_context());
  // Plugins are initialised in the order they were added, and their init scripts reach the backend
  // config in that same order.
  EXPECT_EQ(log, (std::vector<std::string>{"init autostart", "init shell"}));
  EXPECT_EQ(running.backend().config().init_scripts, (std::vector<std::string>{"/*autostart*/", "/*shell*/"}));
}

TEST(FrameworkPlugins, BuildFailsOnARepeatedNameOrAFailedInit) {
  std::vector<std::string> log;
  {
    Builder builder;
    builder.plugin(std::make_unique<RecordingPlugin>("store", log));
    builder.plugin(std::make_unique<RecordingPlugin>("store", log));
    auto app = builder.build(main_window_context(), std::make_shared<HeadlessBackend>());
    ASSERT_FALSE(app.ok());
    EXPECT_EQ(app.error().message(), "plugin `store` added twice");
  }
  {
    Builder builder;
    // Adding a single plugin named window still counts as a repeat, so the framework already
    // registers a plugin with that name.
    builder.plugin(std::make_unique<RecordingPlugin>("window", log));
    auto app = builder.build(main_window_context(), std::make_shared<HeadlessBackend>());
    ASSERT_FALSE(app.ok());
    EXPECT_EQ(app.error().message(), "plugin `window` added twice");
  }
  {
    Builder builder;
    builder.plugin(std::make_unique<RecordingPlugin>("broken", log));
    auto app = builder.build(main_window_context(), std::make_shared<HeadlessBackend>());
    ASSERT_FALSE(app.ok());
    EXPECT_EQ(app.error().message(), "initialise plugin broken: no store file");
  }
}

TEST(FrameworkPlugins, WithoutAPermissionSetEveryPluginCallIsRefused) {
  std::vector<std::string> log;
  bool app_handler_called = false;
  Builder builder;
  builder.plugin(std::make_unique<RecordingPlugin>("shell", log));
  builder.invoke_handler([&](Invocation&) {
    app_handler_called = true;
    return false;
  });
  RunningApp running(builder, main_window_context());
  // A registered plugin, a built-in one and an unknown one all get the same refusal, so the
  // refusal is decided before any plugin lookup.
  for (const char* command : {"plugin:shell|open", "plugin:window|hide", "plugin:missing|x"}) {
    auto call = running.backend().invoke("main", kApp, command);
    auto answer = answer_of(call);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error().message(), std::string(command) + " not allowed: no permission set is installed");
  }
  // Only the init entry is logged, so no handle call ran.
  EXPECT_EQ(log, (std::vector<std::string>{"init shell"}));
  // A refused plugin command is not passed on to the app's invoke handler either.
  EXPECT_FALSE(app_handler_called);
  // The window is still visible, so the refused hide had no effect.
  EXPECT_TRUE(running.backend().window("main")->visible);
}

TEST(FrameworkPlugins, ThePermissionCheckDecidesBeforeAnyPluginCodeRuns) {
  std::vector<std::string> log;
  std::vector<PermissionRequest> asked;
  auto context = main_window_context();
  // Grants three kinds of request and refuses everything else. The refusal message names the
  // command and the window, and the cases below check it word for word.
  context.permission_check = [&](const PermissionRequest& request) {
    asked.push_back(request);
    if (request.window_label == "main" && request.command == "plugin:shell|open") return PermissionDecision::grant();
    if (request.window_label == "main" && request.plugin == "window") return PermissionDecision::grant();
    // Granted for any window so the not-found path can be checked: the permission lets the call
    // through, and the plugin's false return then yields not found.
    if (request.command == "plugin:shell|unknown_op") return PermissionDecision::grant();
    return PermissionDecision::refuse(request.command + " refused for " + request.window_label);
  };
  Builder builder;
  builder.plugin(std::make_unique<RecordingPlugin>("shell", log));
  RunningApp running(builder, context);
  WindowSettings traffic;
  traffic.label = "traffic";
  traffic.url = "traffic.html";
  ASSERT_TRUE(running.app().create_window(traffic).ok());

  struct Case {
    const char* label;
    const char* command;
    nlohmann::json args;
    bool ok;
    nlohmann::json value;
    const char* error;
  };
  // Order matters here. hide runs before is_visible, which then answers false, and toggle_maximize
  // runs before is_maximized, which answers true. plugin:|bad gets the invalid-command error
  // instead of the refusal, so parsing happens before the permission check.
  const Case cases[] = {
      {"main", "plugin:shell|open", {{"path", "https://x.test"}}, true, {{"path", "https://x.test"}}, ""},
      {"main", "plugin:shell|execute", {}, false, nullptr, "plugin:shell|execute refused for main"},
      {"traffic", "plugin:shell|open", {}, false, nullptr, "plugin:shell|open refused for traffic"},
      {"traffic", "plugin:window|hide", {}, false, nullptr, "plugin:window|hide refused for traffic"},
      {"main", "plugin:shell|unknown_op", {}, false, nullptr, "Command plugin:shell|unknown_op not found"},
      {"main", "plugin:window|no_such_op", {}, false, nullptr, "Command plugin:window|no_such_op not found"},
      {"main", "plugin:window|toggle_maximize", {}, true, nullptr, ""},
      {"main", "plugin:window|is_maximized", {}, true, true, ""},
      {"main", "plugin:window|start_dragging", {}, true, nullptr, ""},
      {"main", "plugin:window|hide", {}, true, nullptr, ""},
      {"main", "plugin:window|is_visible", {}, true, false, ""},
      {"main", "plugin:|bad", {}, false, nullptr, "invalid plugin command `plugin:|bad`"},
  };
  for (const auto& c : cases) {
    auto call = running.backend().invoke(c.label, kApp, c.command, c.args);
    auto answer = answer_of(call);
    ASSERT_TRUE(answer) << c.command;
    ASSERT_EQ(answer->ok(), c.ok) << c.label << " " << c.command;
    if (c.ok) {
      EXPECT_EQ(answer->value(), c.value) << c.command;
    } else {
      EXPECT_EQ(answer->error().message(), c.error);
    }
  }
  // Only granted calls ran plugin code.
  EXPECT_EQ(log, (std::vector<std::string>{"init shell", "handle shell open", "handle shell unknown_op"}));
  // The first request asked about is the granted open from main. Besides the command, it carries
  // the origin and the parsed plugin name and operation.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().origin, kApp);
  EXPECT_EQ(asked.front().plugin, "shell");
  EXPECT_EQ(asked.front().operation, "open");
  auto main = running.backend().window("main");
  EXPECT_FALSE(main->visible);
  // drags counts start_dragging calls, which happened once here.
  EXPECT_EQ(main->drags, 1);
  EXPECT_TRUE(running.backend().window("traffic")->visible);
}

TEST(FrameworkPlugins, AnEmptyRefusalStillRefuses) {
  auto context = main_window_context();
  // A default-constructed decision refuses. With no reason given, the message is just the command
  // followed by not allowed.
  context.permission_check = [](const PermissionRequest&) { return PermissionDecision{}; };
  Builder builder;
  RunningApp running(builder, context);
  auto call = running.backend().invoke("main", kApp, "plugin:window|hide");
  auto answer = answer_of(call);
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error().message(), "plugin:window|hide not allowed");
  EXPECT_TRUE(running.backend().window("main")->visible);
}

TEST(FrameworkPlugins, ThePagesExitGoesThroughTheExitRequestAndNeedsItsGrant) {
  std::vector<std::string> events;
  auto context = main_window_context();
  context.permission_check = [](const PermissionRequest& request) {
    if (request.window_label == "main" && request.command == "plugin:process|exit") return PermissionDecision::grant();
    return PermissionDecision::refuse(request.command + " refused for " + request.window_label);
  };
  Builder builder;
  // The run-event callback records exit_requested with its code and then exit, so the test can see
  // the page's exit pass through the exit request.
  RunningApp running(builder, context, [&](App&, RunEvent& e) {
    if (e.kind() == RunEvent::Kind::exit_requested) events.push_back("requested " + std::to_string(e.exit_code()));
    if (e.kind() == RunEvent::Kind::exit) events.push_back("exit");
  });
  WindowSettings traffic;
  traffic.label = "traffic";
  traffic.url = "traffic.html";
  ASSERT_TRUE(running.app().create_window(traffic).ok());

  auto from_widget = running.backend().invoke("traffic", kApp, "plugin:process|exit");
  auto refused = answer_of(from_widget);
  ASSERT_TRUE(refused);
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->error().message(), "plugin:process|exit refused for traffic");
  // restart is refused because the check grants only exit. Neither this call nor the refused one
  // from traffic begins an exit, so events stays empty.
  auto other_op = running.backend().invoke("main", kApp, "plugin:process|restart");
  auto unknown = answer_of(other_op);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->ok());
  EXPECT_TRUE(events.empty());

  auto from_main = running.backend().invoke("main", kApp, "plugin:process|exit");
  auto answered = answer_of(from_main);
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->ok());
  // wait_for_exit returns an outer and an inner value. Both must be present, and the inner one is
  // the code 0 that the exit request carried.
  auto result = running.wait_for_exit();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, 0);
  EXPECT_EQ(events, (std::vector<std::string>{"requested 0", "exit"}));
}

}  // namespace
}  // namespace quillon::framework
