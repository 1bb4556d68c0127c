#include "traffic_widget.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <thread>

#include "headless_fixture.h"
#include "tray_log.h"

namespace quillon::traffic_widget {
namespace {

using framework::Monitor;

TEST(TrafficWidget, SitsNearTheBottomRightOfThePrimaryMonitor) {
  const struct {
    std::optional<Monitor> monitor;
    double x, y;
  } cases[] = {
      {Monitor{1920, 1080, 1}, 1570, 1036},
      {Monitor{3840, 2160, 2}, 1570, 1036},
      {Monitor{2560, 1440, 1.5}, 2560 / 1.5 - 110 - 240, 916},
      {Monitor{1280, 800, 1}, 930, 756},
      {std::nullopt, 1570, 1036},
      {Monitor{1920, 1080, 0}, 1570, 1036},
  };
  for (const auto& c : cases) {
    auto p = widget_position(c.monitor);
    EXPECT_DOUBLE_EQ(p.x, c.x);
    EXPECT_DOUBLE_EQ(p.y, c.y);
  }
  EXPECT_NEAR(widget_position(Monitor{2560, 1440, 1.5}).x, 1356.67, 0.005);
}

// The widget made by a setup hook on a headless backend with `monitor`;
// `fail_with` makes the window's creation fail.
class TrafficWidgetWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(records_);
    sink_->set_pattern("%n %l %v");
    tray_log().sinks().push_back(sink_);
  }
  void TearDown() override {
    if (app_) app_->exit(0);
    if (loop_.joinable()) loop_.join();
    tray_log().sinks().clear();
  }

  void start(std::optional<Monitor> monitor, std::optional<std::string> fail_with = std::nullopt) {
    backend_->set_primary_monitor(monitor);
    framework::Builder builder;
    builder.setup([this, fail_with](framework::App& app) -> platform::Status {
      if (fail_with) backend_->fail_next_window(*fail_with);
      create_window(app);
      setup_went_on_ = true;
      return {};
    });
    auto built = builder.build(framework::testing::main_window_context(), backend_);
    ASSERT_TRUE(built.ok());
    app_.emplace(*built);
    loop_ = std::thread([this] { (void)app_->run(); });
    backend_->wait_idle();
  }

  std::shared_ptr<framework::HeadlessBackend> backend_ = std::make_shared<framework::HeadlessBackend>();
  std::optional<framework::App> app_;
  std::thread loop_;
  bool setup_went_on_ = false;
  std::ostringstream records_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(TrafficWidgetWindow, IsCreatedWithItsSettingsAndLogsIt) {
  start(Monitor{2560, 1440, 1.5});
  auto record = backend_->window("traffic");
  ASSERT_TRUE(record);
  const auto& s = record->settings;
  EXPECT_EQ(s.label, "traffic");
  EXPECT_EQ(s.url, "quillon://app/traffic.html");
  EXPECT_EQ(widget_settings({}).url, "traffic.html");
  EXPECT_EQ(record->title, "Traffic Monitor");
  EXPECT_EQ(s.size.width, 110);
  EXPECT_EQ(s.size.height, 40);
  ASSERT_TRUE(s.position);
  EXPECT_NEAR(s.position->x, 1356.67, 0.005);
  EXPECT_DOUBLE_EQ(s.position->y, 916);
  EXPECT_FALSE(s.resizable);
  EXPECT_FALSE(s.decorations);
  EXPECT_TRUE(s.always_on_top);
  EXPECT_TRUE(s.skip_taskbar);
  EXPECT_FALSE(s.focused);
  EXPECT_TRUE(s.transparent);
  EXPECT_TRUE(record->visible);
  EXPECT_FALSE(record->focused);
  EXPECT_EQ(records_.str(), "quillon_desktop::tray info [Tray] Traffic overlay created\n");
}

TEST_F(TrafficWidgetWindow, WithoutAMonitorTakesTheFallbackPoint) {
  start(std::nullopt);
  auto record = backend_->window("traffic");
  ASSERT_TRUE(record && record->settings.position);
  EXPECT_EQ(record->settings.position->x, 1570);
  EXPECT_EQ(record->settings.position->y, 1036);
}

TEST_F(TrafficWidgetWindow, AFailureIsOnlyLogged) {
  start(Monitor{1920, 1080, 1}, "no display");
  EXPECT_TRUE(setup_went_on_);
  EXPECT_FALSE(backend_->window("traffic"));
  EXPECT_TRUE(backend_->window("main"));
  EXPECT_EQ(records_.str(),
            "quillon_desktop::tray warning [Tray] Failed to create traffic overlay: "
            "create window traffic: no display\n");
}

}  // namespace
}  // namespace quillon::traffic_widget
