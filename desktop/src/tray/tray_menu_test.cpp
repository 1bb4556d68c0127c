#include "tray_menu.h"

#include <gtest/gtest.h>

#include "headless_fixture.h"

namespace quillon::tray {
namespace {

using framework::AppContext;
using framework::Builder;
using framework::HeadlessBackend;
using framework::MenuItemSettings;
using framework::MenuSeparator;
using framework::MouseButton;
using framework::TrayIconEvent;
using framework::testing::RunningApp;

AppContext hidden_main_context() {
  auto context = framework::testing::main_window_context();
  context.windows[0].visible = false;
  return context;
}

Builder with_tray() {
  Builder builder;
  builder.setup([](framework::App& app) { return setup(app); });
  return builder;
}

TEST(TrayMenu, EntriesTextsAndStatesAreExact) {
  struct Expected {
    const char* id;  // null: a separator
    const char* text;
    bool enabled;
  };
  const Expected expected[] = {
      {"status", "\u26A1 Aurelix", false},
      {"traffic", "\u2191 0 B/s  \u2193 0 B/s", false},
      {nullptr, nullptr, false},
      {"show", "\U0001F5A5  Show Window", true},
      {"connect", "\U0001F517 Connect VPN", true},
      {"disconnect", "\u26D4 Disconnect", true},
      {nullptr, nullptr, false},
      {"quit", "\u2715  Quit", true},
  };
  Builder builder = with_tray();
  RunningApp running(builder, hidden_main_context());
  auto tray = running.backend().tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Aurelix \u2014 Disconnected");
  ASSERT_EQ(tray->menu.size(), std::size(expected));
  for (size_t i = 0; i < tray->menu.size(); ++i) {
    const auto& want = expected[i];
    if (!want.id) {
      EXPECT_TRUE(std::holds_alternative<MenuSeparator>(tray->menu[i])) << i;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<MenuItemSettings>(tray->menu[i])) << i;
    const auto& item = std::get<MenuItemSettings>(tray->menu[i]);
    EXPECT_EQ(item.id, want.id);
    EXPECT_EQ(item.text, want.text) << want.id;
    EXPECT_EQ(item.enabled, want.enabled) << want.id;
  }
  EXPECT_FALSE(tray->has_icon);
  EXPECT_TRUE(tray_settings(running.app()).menu_on_left_click);
}

TEST(TrayMenu, TakesTheDefaultWindowIcon) {
  auto context = hidden_main_context();
  context.default_window_icon = framework::Icon{16, 16, std::vector<std::uint8_t>(1024, 7)};
  Builder builder = with_tray();
  RunningApp running(builder, context);
  ASSERT_TRUE(running.backend().tray("main"));
  EXPECT_TRUE(running.backend().tray("main")->has_icon);
  EXPECT_EQ(tray_settings(running.app()).icon->rgba, context.default_window_icon->rgba);
}

TEST(TrayMenu, ASecondTrayWithTheSameIdFailsTheSetup) {
  Builder builder;
  builder.setup([](framework::App& app) -> platform::Status {
    if (auto first = setup(app); !first.ok()) return first;
    return setup(app);
  });
  auto backend = std::make_shared<HeadlessBackend>();
  auto built = builder.build(hidden_main_context(), backend);
  ASSERT_TRUE(built.ok());
  auto ran = built->run();
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().message(),
            "Failed to setup app: error encountered during setup hook: a tray icon with id `main` already exists");
}

// The main window starts hidden; each case activates items, then looks at
// the main window and the scripts run in its page.
TEST(TrayMenu, ItemsActOnTheMainWindowAndItsPage) {
  const struct {
    const char* name;
    std::vector<const char*> items;
    bool visible;
    bool focused;
    std::vector<std::string> scripts;
  } cases[] = {
      {"show", {"show"}, true, true, {}},
      {"connect", {"connect"}, true, true, {"toggleVPN()"}},
      {"disconnect leaves the window hidden", {"disconnect"}, false, false, {"disconnectVPN()"}},
      {"two quick activations act twice", {"connect", "connect"}, true, true, {"toggleVPN()", "toggleVPN()"}},
      {"disabled lines and unknown ids do nothing", {"status", "traffic", "Show", "nope", ""}, false, false, {}},
  };
  for (const auto& c : cases) {
    Builder builder = with_tray();
    RunningApp running(builder, hidden_main_context());
    for (const char* item : c.items) running.backend().activate_menu_item("main", item);
    running.backend().wait_idle();
    auto main = running.backend().window("main");
    ASSERT_TRUE(main) << c.name;
    EXPECT_EQ(main->visible, c.visible) << c.name;
    EXPECT_EQ(main->focused, c.focused) << c.name;
    EXPECT_EQ(main->scripts, c.scripts) << c.name;
  }
}

TEST(TrayMenu, QuitEndsTheLoopWithCodeZero) {
  Builder builder = with_tray();
  int exit_code = -1;
  RunningApp running(builder, hidden_main_context(), [&](framework::App&, framework::RunEvent& event) {
    if (event.kind() == framework::RunEvent::Kind::exit) exit_code = event.exit_code();
  });
  running.backend().activate_menu_item("main", "quit");
  auto result = running.wait_for_exit();
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(**result, 0);
  EXPECT_EQ(exit_code, 0);
}

TEST(TrayMenu, WithoutAMainWindowItemsDoNothing) {
  Builder builder = with_tray();
  auto context = hidden_main_context();
  context.windows[0].label = "other";
  RunningApp running(builder, context);
  for (const char* item : {"show", "connect", "disconnect"}) running.backend().activate_menu_item("main", item);
  running.backend().tray_icon_event({TrayIconEvent::Kind::double_click, "main", {}, {}, {}, MouseButton::left});
  running.backend().wait_idle();
  auto other = running.backend().window("other");
  EXPECT_FALSE(other->visible);
  EXPECT_TRUE(other->scripts.empty());
}

TEST(TrayMenu, ADoubleClickWithAnyButtonShowsTheMainWindow) {
  const struct {
    TrayIconEvent::Kind kind;
    MouseButton button;
    bool shows;
  } cases[] = {
      {TrayIconEvent::Kind::double_click, MouseButton::left, true},
      {TrayIconEvent::Kind::double_click, MouseButton::right, true},
      {TrayIconEvent::Kind::double_click, MouseButton::middle, true},
      {TrayIconEvent::Kind::click, MouseButton::left, false},
      {TrayIconEvent::Kind::click, MouseButton::right, false},
      {TrayIconEvent::Kind::enter, MouseButton::left, false},
      {TrayIconEvent::Kind::move, MouseButton::left, false},
      {TrayIconEvent::Kind::leave, MouseButton::left, false},
  };
  for (const auto& c : cases) {
    Builder builder = with_tray();
    RunningApp running(builder, hidden_main_context());
    running.backend().tray_icon_event({c.kind, "main", {}, {}, {}, c.button});
    running.backend().wait_idle();
    auto main = running.backend().window("main");
    EXPECT_EQ(main->visible, c.shows) << static_cast<int>(c.kind) << " " << static_cast<int>(c.button);
    EXPECT_EQ(main->focused, c.shows);
    EXPECT_TRUE(main->scripts.empty());
  }
}

}  // namespace
}  // namespace quillon::tray
