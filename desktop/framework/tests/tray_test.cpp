/*
 * Tests tray icons: creating them from settings, delivering menu and icon events to their handlers
 * on the loop thread, changing tooltip and item text from another thread, and refusing bad
 * settings. tray_with_menu builds a tray with id main and six menu entries, two of them
 * separators. The headless backend simulates clicks and keeps a record of each tray, which the
 * tests read back.
 */
#include <thread>

#include <gtest/gtest.h>

#include "headless_fixture.h"

namespace quillon::framework {
namespace {

using testing::main_window_context;
using testing::RunningApp;

TraySettings tray_with_menu() {
  TraySettings tray;
  tray.id = "main";
  tray.tooltip = "Aurelix — Disconnected";
  tray.menu = {MenuItemSettings{"status", "⚡ Aurelix", false}, MenuItemSettings{"traffic", "↑ 0 B/s  ↓ 0 B/s", false},
               MenuSeparator{}, MenuItemSettings{"show", "🖥  Show Window"}, MenuSeparator{},
               MenuItemSettings{"quit", "✕  Quit"}};
  return tray;
}

TEST(FrameworkTray, MenuAndIconEventsReachTheirHandlersOnTheLoopThread) {
  Builder builder;
  std::vector<std::string> seen;
  std::thread::id loop_thread, handler_thread;
  // The thread id recorded in setup is the one the menu handler's thread must match.
  builder.setup([&](App& app) -> platform::Status {
    loop_thread = std::this_thread::get_id();
    auto tray = tray_with_menu();
    tray.on_menu_event = [&](App& app, const MenuEvent& e) {
      handler_thread = std::this_thread::get_id();
      seen.push_back("menu " + e.tray_id + " " + e.item_id);
      // Choosing quit ends the loop with code 0, which wait_for_exit later returns.
      if (e.item_id == "quit") app.exit(0);
    };
    tray.on_icon_event = [&](App&, const TrayIconEvent& e) {
      seen.push_back(std::string(e.kind == TrayIconEvent::Kind::double_click ? "double " : "other ") +
                     (e.button == MouseButton::right ? "right" : "left"));
    };
    auto created = app.create_tray(tray);
    return created ? platform::Status{} : platform::Status(created.error());
  });
  RunningApp running(builder, main_window_context());
  running.backend().activate_menu_item("main", "show");
  // Events are delivered in the order they were sent. The event for other-tray matches no tray and
  // reaches no handler, so seen ends with four entries.
  running.backend().tray_icon_event({TrayIconEvent::Kind::double_click, "main", {}, {}, {}, MouseButton::right});
  running.backend().tray_icon_event({TrayIconEvent::Kind::enter, "main", {}, {}, {}, MouseButton::left});
  running.backend().activate_menu_item("other-tray", "show");
  running.backend().activate_menu_item("main", "quit");
  auto result = running.wait_for_exit();
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"menu main show", "double right", "other left", "menu main quit"}));
  EXPECT_EQ(handler_thread, loop_thread);
}

TEST(FrameworkTray, TooltipAndItemTextChangeFromAnotherThread) {
  Builder builder;
  builder.setup([&](App& app) -> platform::Status {
    auto created = app.create_tray(tray_with_menu());
    return created ? platform::Status{} : platform::Status(created.error());
  });
  RunningApp running(builder, main_window_context());
  auto tray = running.app().get_tray("main");
  auto item = running.app().get_menu_item("main", "traffic");
  ASSERT_TRUE(tray && item);
  EXPECT_FALSE(running.app().get_menu_item("main", "nope"));
  std::thread updater([&] {
    // Each change is done when the call returns, so the record shows it.
    EXPECT_TRUE(tray->set_tooltip("Aurelix — VPN\n↑ 1 KB/s  ↓ 2 KB/s").ok());
    EXPECT_TRUE(item->set_text("↑ 1 KB/s  ↓ 2 KB/s").ok());
    auto record = running.backend().tray("main");
    EXPECT_EQ(record->tooltip, "Aurelix — VPN\n↑ 1 KB/s  ↓ 2 KB/s");
    // menu[1] is the traffic item, the second menu entry.
    EXPECT_EQ(std::get<MenuItemSettings>(record->menu[1]).text, "↑ 1 KB/s  ↓ 2 KB/s");
  });
  updater.join();
  // Entries that were not changed keep their text.
  EXPECT_EQ(std::get<MenuItemSettings>(running.backend().tray("main")->menu[0]).text, "⚡ Aurelix");
}

TEST(FrameworkTray, CreationChecksItsSettings) {
  Builder builder;
  RunningApp running(builder, main_window_context());
  ASSERT_TRUE(running.app().create_tray(tray_with_menu()).ok());
  struct Case {
    const char* name;
    std::function<void(TraySettings&)> change;
    const char* error;
  };
  // Each case starts from a fresh tray_with_menu. Every case after the first gives it a new id, so
  // only the check that case targets can fail it.
  const Case cases[] = {
      {"same id", [](TraySettings&) {}, "a tray icon with id `main` already exists"},
      {"no id", [](TraySettings& t) { t.id = ""; }, "tray icon needs an id"},
      {"item without id",
       [](TraySettings& t) {
         t.id = "b";
         t.menu.push_back(MenuItemSettings{"", "Nameless"});
       },
       "menu item `Nameless` needs an id"},
      {"repeated item",
       [](TraySettings& t) {
         t.id = "c";
         t.menu.push_back(MenuItemSettings{"show", "Again"});
       },
       "menu item id `show` repeats"},
      {"bad icon",
       [](TraySettings& t) {
         t.id = "d";
         // 100 bytes do not fit 16 by 16 pixels, while the 1024 bytes used below, four for each of
         // the 256 pixels, are accepted.
         t.icon = Icon{16, 16, std::vector<std::uint8_t>(100)};
       },
       "tray icon image size does not match its width and height"},
  };
  for (const auto& c : cases) {
    auto settings = tray_with_menu();
    c.change(settings);
    auto created = running.app().create_tray(settings);
    ASSERT_FALSE(created.ok()) << c.name;
    EXPECT_EQ(created.error().message(), c.error) << c.name;
  }
  auto with_icon = tray_with_menu();
  with_icon.id = "e";
  with_icon.icon = Icon{16, 16, std::vector<std::uint8_t>(1024)};
  ASSERT_TRUE(running.app().create_tray(with_icon).ok());
  EXPECT_TRUE(running.backend().tray("e")->has_icon);
}

}  // namespace
}  // namespace quillon::framework
