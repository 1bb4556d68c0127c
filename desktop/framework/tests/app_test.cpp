#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "headless_fixture.h"

namespace quillon::framework {
namespace {

using testing::main_window_context;
using testing::RunningApp;

TEST(FrameworkApp, CreatesConfiguredWindowsBeforeSetupAndReady) {
  std::vector<std::string> order;
  Builder builder;
  builder.setup([&](App& app) -> platform::Status {
    order.push_back(app.get_window("main") ? "setup with main" : "setup without main");
    return {};
  });
  RunningApp running(builder, main_window_context(), [&](App&, RunEvent& e) {
    if (e.kind() == RunEvent::Kind::ready) order.push_back("ready");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"setup with main", "ready"}));
  auto main = running.backend().window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->settings.url, "quillon://app/index.html");
  EXPECT_TRUE(main->visible);
}

TEST(FrameworkApp, SetupFailureStopsStartUpWithItsText) {
  Builder builder;
  builder.setup([](App&) -> platform::Status { return platform::Error("no tray"); });
  bool exit_seen = false;
  RunningApp running(builder, main_window_context(), [&](App&, RunEvent& e) {
    if (e.kind() == RunEvent::Kind::exit) exit_seen = true;
  });
  auto result = running.wait_for_exit();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message(), "Failed to setup app: error encountered during setup hook: no tray");
  EXPECT_FALSE(exit_seen);
}

TEST(FrameworkApp, WindowCreationFailureStopsStartUp) {
  Builder builder;
  bool setup_ran = false;
  builder.setup([&](App&) -> platform::Status {
    setup_ran = true;
    return {};
  });
  auto backend = std::make_shared<HeadlessBackend>();
  backend->fail_next_window("no display");
  auto app = builder.build(main_window_context(), backend);
  ASSERT_TRUE(app);
  auto result = app->run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Failed to setup app: create window main: no display");
  EXPECT_FALSE(setup_ran);
}

TEST(FrameworkApp, ExitRequestEndsTheLoopAndRunsTheExitHook) {
  Builder builder;
  std::vector<std::string> events;
  std::thread::id loop_thread, exit_thread;
  RunningApp running(builder, main_window_context(), [&](App&, RunEvent& e) {
    switch (e.kind()) {
      case RunEvent::Kind::ready: loop_thread = std::this_thread::get_id(); break;
      case RunEvent::Kind::exit_requested: events.push_back("requested " + std::to_string(e.exit_code())); break;
      case RunEvent::Kind::exit:
        exit_thread = std::this_thread::get_id();
        events.push_back("exit " + std::to_string(e.exit_code()));
        break;
    }
  });
  running.app().exit(3);  // from the test thread, not the loop's
  auto result = running.wait_for_exit();
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->ok());
  EXPECT_EQ(**result, 3);
  EXPECT_EQ(events, (std::vector<std::string>{"requested 3", "exit 3"}));
  EXPECT_EQ(exit_thread, loop_thread);
}

TEST(FrameworkApp, PreventedExitKeepsTheLoopRunning) {
  Builder builder;
  std::atomic<int> requests = 0;
  RunningApp running(builder, main_window_context(), [&](App&, RunEvent& e) {
    if (e.kind() == RunEvent::Kind::exit_requested && requests++ == 0) e.prevent_exit();
  });
  running.app().exit(1);
  running.backend().wait_idle();
  EXPECT_EQ(requests, 1);
  auto still = running.app().run_on_main_thread_and_wait([] {});
  EXPECT_TRUE(still.ok());
  running.app().exit(2);
  auto result = running.wait_for_exit();
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(**result, 2);
}

TEST(FrameworkApp, WorkPostedAfterTheLoopEndedIsRefused) {
  Builder builder;
  RunningApp running(builder, main_window_context());
  running.app().exit(0);
  ASSERT_TRUE(running.wait_for_exit());
  EXPECT_FALSE(running.app().run_on_main_thread([] {}).ok());
  EXPECT_FALSE(running.app().run_on_main_thread_and_wait([] {}).ok());
  auto main = running.app().get_window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->is_visible().ok());
}

TEST(FrameworkApp, CloseRequestRefusedByTheHookKeepsTheWindow) {
  Builder builder;
  std::vector<std::string> seen;
  builder.on_window_event([&](Window& window, WindowEvent& event) {
    if (event.kind() != WindowEvent::Kind::close_requested) return;
    seen.push_back(window.label());
    event.prevent_close();
    (void)window.hide();
  });
  RunningApp running(builder, main_window_context());
  EXPECT_FALSE(running.backend().request_close("main"));
  EXPECT_EQ(seen, std::vector<std::string>{"main"});
  auto main = running.backend().window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->visible);
  EXPECT_TRUE(running.app().get_window("main"));
}

TEST(FrameworkApp, UnrefusedCloseDestroysTheWindow) {
  Builder builder;
  std::vector<std::string> kinds;
  builder.on_window_event([&](Window&, WindowEvent& event) {
    kinds.push_back(event.kind() == WindowEvent::Kind::close_requested ? "close" : "destroyed");
  });
  RunningApp running(builder, main_window_context());
  EXPECT_TRUE(running.backend().request_close("main"));
  EXPECT_EQ(kinds, (std::vector<std::string>{"close", "destroyed"}));
  EXPECT_FALSE(running.app().get_window("main"));
  EXPECT_FALSE(running.backend().window("main"));
}

TEST(FrameworkApp, ProgrammaticCloseGoesThroughTheHook) {
  Builder builder;
  builder.on_window_event([](Window&, WindowEvent& event) { event.prevent_close(); });
  RunningApp running(builder, main_window_context());
  auto main = running.app().get_window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->close().ok());
  running.backend().wait_idle();
  EXPECT_TRUE(running.backend().window("main"));
}

TEST(FrameworkApp, CreateWindowChecksItsSettings) {
  Builder builder;
  RunningApp running(builder, main_window_context());
  struct Case {
    const char* label;
    const char* url;
    double width;
    const char* error;  // null: created
  };
  const Case cases[] = {
      {"traffic", "traffic.html", 110, nullptr},
      {"page2", "quillon://app/other.html", 100, nullptr},
      {"main", "index.html", 100, "a window labelled `main` already exists"},
      {"", "index.html", 100, "invalid window label ``: use letters, digits, '-', '_', '/' or ':'"},
      {"bad label", "index.html", 100, "invalid window label `bad label`: use letters, digits, '-', '_', '/' or ':'"},
      {"remote", "https://example.com/", 100, "window url must be an application page: https://example.com/"},
      {"other", "quillon://evil/index.html", 100, "window url must be an application page: quillon://evil/index.html"},
      {"tiny", "index.html", 0, "window `tiny` needs a positive size"},
  };
  for (const auto& c : cases) {
    WindowSettings settings;
    settings.label = c.label;
    settings.url = c.url;
    settings.size = {c.width, 40};
    auto created = running.app().create_window(settings);
    if (c.error) {
      ASSERT_FALSE(created.ok()) << c.label;
      EXPECT_EQ(created.error().message(), c.error);
    } else {
      ASSERT_TRUE(created.ok()) << c.label << ": " << created.error().message();
      EXPECT_TRUE(running.backend().window(c.label));
    }
  }
  EXPECT_EQ(running.backend().window("traffic")->settings.url, "quillon://app/traffic.html");
}

TEST(FrameworkApp, WindowOperationsFromAnotherThreadReachTheWindow) {
  Builder builder;
  RunningApp running(builder, main_window_context());
  auto main = running.app().get_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->hide().ok());
  auto visible = main->is_visible();
  ASSERT_TRUE(visible.ok());
  EXPECT_FALSE(*visible);
  ASSERT_TRUE(main->set_focus().ok());
  ASSERT_TRUE(main->toggle_maximize().ok());
  ASSERT_TRUE(main->eval("toggleVPN()").ok());
  ASSERT_TRUE(main->eval("disconnectVPN()").ok());
  ASSERT_TRUE(main->is_maximized().value());
  auto record = running.backend().window("main");
  EXPECT_TRUE(record->visible);
  EXPECT_TRUE(record->focused);
  EXPECT_EQ(record->scripts, (std::vector<std::string>{"toggleVPN()", "disconnectVPN()"}));
}

TEST(FrameworkApp, OperationsOnAMissingWindowFail) {
  Builder builder;
  RunningApp running(builder, main_window_context());
  Window ghost = *running.app().get_window("main");
  ASSERT_TRUE(running.backend().request_close("main"));
  EXPECT_EQ(ghost.show().error().message(), "window `main` not found");
  EXPECT_EQ(ghost.eval("x()").error().message(), "window `main` not found");
  EXPECT_FALSE(ghost.is_visible().ok());
}

TEST(FrameworkApp, RunOnMainThreadRunsOnTheLoopThread) {
  Builder builder;
  std::thread::id loop_thread;
  RunningApp running(builder, main_window_context(), [&](App&, RunEvent& e) {
    if (e.kind() == RunEvent::Kind::ready) loop_thread = std::this_thread::get_id();
  });
  std::thread::id ran_on;
  bool main_inside = false;
  ASSERT_TRUE(running.app()
                  .run_on_main_thread_and_wait([&] {
                    ran_on = std::this_thread::get_id();
                    main_inside = running.app().on_main_thread();
                  })
                  .ok());
  EXPECT_EQ(ran_on, loop_thread);
  EXPECT_TRUE(main_inside);
  EXPECT_FALSE(running.app().on_main_thread());
}

TEST(FrameworkApp, ReportsThePrimaryMonitor) {
  Builder builder;
  RunningApp running(builder, main_window_context());
  running.backend().set_primary_monitor(Monitor{2560, 1440, 1.5});
  auto monitor = running.app().primary_monitor();
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->width, 2560);
  EXPECT_EQ(monitor->scale_factor, 1.5);
  running.backend().set_primary_monitor(std::nullopt);
  EXPECT_FALSE(running.app().primary_monitor());
}

struct Counter {
  std::atomic<int> value = 0;
};
struct Other {};

TEST(FrameworkApp, ManagedStateIsOnePerTypeAndFoundByType) {
  Builder builder;
  auto counter = std::make_shared<Counter>();
  EXPECT_TRUE(builder.manage(counter));
  EXPECT_FALSE(builder.manage(std::make_shared<Counter>()));
  EXPECT_FALSE(builder.manage(std::shared_ptr<Other>()));
  RunningApp running(builder, main_window_context());
  EXPECT_EQ(running.app().state_of<Counter>(), counter);
  EXPECT_EQ(running.app().state_of<Other>(), nullptr);
  EXPECT_TRUE(running.app().manage(std::make_shared<Other>()));
  std::thread([&] { running.app().state_of<Counter>()->value = 7; }).join();
  EXPECT_EQ(counter->value, 7);
  EXPECT_NE(running.app().state_of<Other>(), nullptr);
}

}  // namespace
}  // namespace quillon::framework
