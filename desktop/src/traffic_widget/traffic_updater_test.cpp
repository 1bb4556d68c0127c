/*
 * Unit tests for the traffic updater. read_pass runs with stub queries and samples that record the
 * order in which they are asked, and widget_script and js_string_body are compared as exact text.
 * run_pass and the loop run against a RunningApp whose test backend records tooltips, traffic
 * lines, text changes and evaluated scripts. The helpers reading_of, script and answering build
 * the replies and the expected scripts. The loop tests replace the updater's wait to count and end
 * its passes.
 */
#include "traffic_updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "updater_test_support.h"

namespace quillon::traffic_widget {
namespace {

using commands::SingBoxReading;
using commands::SingBoxState;
using network_monitor::NetworkSample;
using platform::Error;
using platform::Result;
using testing::sample_of;
using testing::shell_builder;
using testing::traffic_line;
using testing::updater_for;

// A reply in `state` whose traffic texts are `up` and `down`.
Result<SingBoxReading> reading_of(SingBoxState state, std::string up = "", std::string down = "") {
  // An empty upload text, the default, gives a reply "without figures", because read_pass uses the
  // reply's texts only when upload_display is not empty.
  SingBoxReading reading;
  reading.status.state = state;
  reading.traffic.upload_display = std::move(up);
  reading.traffic.download_display = std::move(down);
  return reading;
}

// The expected widget script with the values pasted in unescaped. It equals widget_script only for
// texts that js_string_body leaves unchanged, which holds for every speed text these tests use.
std::string script(const std::string& up, const std::string& down, const std::string& mode) {
  return "try{document.getElementById('u').textContent='" + up + "';document.getElementById('d').textContent='" +
         down + "';document.getElementById('w').className='widget " + mode +
         "';document.getElementById('ind').className='indicator " + mode + "';}catch(e){}";
}

// A pass as a function of what the service and the monitor answer: one
// service call, then the sample, whatever the state.
TEST(TrafficUpdaterPass, ChoosesTextsAndModeFromTheService) {
  // An Error result: read_pass counts it as not connected and shows the sample's texts.
  const Result<SingBoxReading> unreachable = Error("transport error");
  const struct {
    const char* name;
    Result<SingBoxReading> reading;
    NetworkSample sample;
    bool connected;
    const char* upload;
    const char* download;
  } cases[] = {
      {"tunnel up with figures", reading_of(SingBoxState::Connected, "1.5 KB/s", "3.0 MB/s"),
       sample_of("10 B/s", "20 B/s"), true, "1.5 KB/s", "3.0 MB/s"},
      {"tunnel up without figures", reading_of(SingBoxState::Connected), sample_of("10 B/s", "20 B/s"), true, "10 B/s",
       "20 B/s"},
      {"tunnel up, only a download text", reading_of(SingBoxState::Connected, "", "3.0 MB/s"),
       sample_of("10 B/s", "20 B/s"), true, "10 B/s", "20 B/s"},
      {"tunnel down, figures ignored", reading_of(SingBoxState::Disconnected, "9 B/s", "9 B/s"),
       sample_of("10 B/s", "2.0 KB/s"), false, "10 B/s", "2.0 KB/s"},
      {"connecting is not up", reading_of(SingBoxState::Connecting, "9 B/s", "9 B/s"), sample_of("1 B/s", "2 B/s"),
       false, "1 B/s", "2 B/s"},
      {"disconnecting is not up", reading_of(SingBoxState::Disconnecting, "9 B/s", "9 B/s"),
       sample_of("1 B/s", "2 B/s"), false, "1 B/s", "2 B/s"},
      {"error is not up", reading_of(SingBoxState::Error, "9 B/s", "9 B/s"), sample_of("1 B/s", "2 B/s"), false,
       "1 B/s", "2 B/s"},
      {"service unreachable", unreachable, sample_of("5.5 MB/s", "1.0 GB/s"), false, "5.5 MB/s", "1.0 GB/s"},
      {"service unreachable, monitor failing", unreachable, sample_of("0 B/s", "0 B/s"), false, "0 B/s", "0 B/s"},
      {"tunnel up, no figures, monitor failing", reading_of(SingBoxState::Connected), sample_of("0 B/s", "0 B/s"),
       true, "0 B/s", "0 B/s"},
  };
  // Every case expects the service first and then the sample, even when the service's figures win
  // and the sample's texts go unused.
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    ServiceQuery query = [&] {
      asked.push_back("service");
      return c.reading;
    };
    PassView view = read_pass(query, [&] {
      asked.push_back("sample");
      return c.sample;
    });
    SCOPED_TRACE(c.name);
    EXPECT_EQ(asked, (std::vector<std::string>{"service", "sample"}));
    EXPECT_EQ(view.connected, c.connected);
    // In "tunnel up, only a download text" both texts come from the sample: only the upload text
    // is checked, so the download text "3.0 MB/s" is dropped with it.
    const std::string menu = std::string("\u2191 ") + c.upload + "  \u2193 " + c.download;
    EXPECT_EQ(view.menu_line(), menu);
    EXPECT_EQ(view.tooltip(), (c.connected ? "Aurelix \u2014 VPN\n" : "Aurelix \u2014 Internet\n") + menu);
    EXPECT_EQ(view.widget_script(), script(c.upload, c.download, c.connected ? "vpn" : "net"));
  }
}

TEST(TrafficUpdaterPass, ScriptIsTheFixedPiecesAroundTheValues) {
  // Aggregate order: connected, upload, download.
  PassView view{true, "0 B/s", "1023 B/s"};
  EXPECT_EQ(view.widget_script(),
            "try{document.getElementById('u').textContent='0 B/s';document.getElementById('d').textContent='1023 "
            "B/s';document.getElementById('w').className='widget vpn';document.getElementById('ind').className='"
            "indicator vpn';}catch(e){}");
  // The quote in "it's" becomes \' and the backslash in "a\b" doubles, so each value stays inside
  // its single-quoted string.
  PassView odd{false, "it's", "a\\b"};
  EXPECT_NE(odd.widget_script().find("textContent='it\\'s'"), std::string::npos);
  EXPECT_NE(odd.widget_script().find("textContent='a\\\\b'"), std::string::npos);
}

TEST(TrafficUpdaterPass, ValuesAreEscapedAsJavaScriptStringText) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"17179869184.0 GB/s", "17179869184.0 GB/s"},
      {"1023 B/s", "1023 B/s"},
      {"'", "\\'"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"a\nb\rc", "a\\nb\\rc"},
      {std::string("\x01\x1f\x7f", 3), "\\x01\\x1f\\x7f"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"\u2028\u2029", "\\u2028\\u2029"},
      {"\u00e9\u2191", "\u00e9\u2191"},
      {"\xff", "\ufffd"},
      {"';alert(1);//", "\\';alert(1);//"},
  };
  // The input is printed with a failure so the failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(js_string_body(c.in), c.out) << c.in;
}

// Captures the reply by value and answers that same reply on every call.
ServiceQuery answering(Result<SingBoxReading> reading) {
  return [reading] { return reading; };
}

TEST(TrafficUpdaterPass, WritesTooltipTrafficLineAndWidget) {
  auto builder = shell_builder({});
  framework::testing::RunningApp running(builder, framework::testing::main_window_context());
  auto updater =
      updater_for(running.app(), answering(reading_of(SingBoxState::Connected, "1.5 KB/s", "3.0 MB/s")));

  // Something hid the widget: the pass brings it back.
  ASSERT_TRUE(running.app().get_window("traffic")->hide().ok());
  ASSERT_TRUE(run_pass(updater).ok());
  // Tray texts are set by a round trip to the main thread; waiting for the backend to go idle
  // makes the recorded tooltip and line current.
  running.backend().wait_idle();
  EXPECT_EQ(running.backend().tray("main")->tooltip, "Aurelix \u2014 VPN\n\u2191 1.5 KB/s  \u2193 3.0 MB/s");
  EXPECT_EQ(traffic_line(running.backend()), "\u2191 1.5 KB/s  \u2193 3.0 MB/s");
  auto widget = running.backend().window("traffic");
  EXPECT_TRUE(widget->visible);
  EXPECT_EQ(widget->scripts, std::vector<std::string>{script("1.5 KB/s", "3.0 MB/s", "vpn")});
  // The pass evaluates its script only in the window labelled "traffic", never in the main page.
  EXPECT_TRUE(running.backend().window("main")->scripts.empty());

  // Service gone: the monitor's texts, measured from the sample the first
  // pass took although it showed the service's.
  updater.query = answering(platform::Error("transport error"));
  ASSERT_TRUE(run_pass(updater).ok());
  running.backend().wait_idle();
  EXPECT_EQ(running.backend().tray("main")->tooltip, "Aurelix \u2014 Internet\n\u2191 2.0 KB/s  \u2193 4.0 KB/s");
  EXPECT_EQ(traffic_line(running.backend()), "\u2191 2.0 KB/s  \u2193 4.0 KB/s");
  // The backend keeps every evaluated script, so the first pass's script is still first in the
  // list.
  EXPECT_EQ(running.backend().window("traffic")->scripts,
            (std::vector<std::string>{script("1.5 KB/s", "3.0 MB/s", "vpn"), script("2.0 KB/s", "4.0 KB/s", "net")}));
}

// Each pass evaluates the script even when nothing changed: three identical scripts, then the
// changed one. The tooltip, in contrast, is set only when its text differs.
TEST(TrafficUpdaterPass, EveryPassWritesTheWidgetChangedOrNot) {
  auto builder = shell_builder({});
  framework::testing::RunningApp running(builder, framework::testing::main_window_context());
  auto reading = reading_of(SingBoxState::Connected, "1.5 KB/s", "3.0 MB/s");
  // The lambda reads `reading` by reference, so assigning it below changes what the next pass
  // answers.
  auto updater = updater_for(running.app(), [&] { return reading; });
  const std::string same = script("1.5 KB/s", "3.0 MB/s", "vpn");

  for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(run_pass(updater).ok());
  reading = reading_of(SingBoxState::Connected, "1.6 KB/s", "3.0 MB/s");
  ASSERT_TRUE(run_pass(updater).ok());
  running.backend().wait_idle();
  EXPECT_EQ(running.backend().window("traffic")->scripts,
            (std::vector<std::string>{same, same, same, script("1.6 KB/s", "3.0 MB/s", "vpn")}));
  EXPECT_EQ(running.backend().tray("main")->tooltip, "Aurelix \u2014 VPN\n\u2191 1.6 KB/s  \u2193 3.0 MB/s");
}

// Setting a text is a round trip to the main thread: only a changed one is
// set, and each of the two on its own.
TEST(TrafficUpdaterPass, OnlyAChangedTrayTextIsSet) {
  // A machine without traffic: the monitor's texts are always "0 B/s".
  framework::Builder builder;
  builder.manage(testing::manager_in_temp_home());
  // Byte counters that never move, read against the real clock, give the monitor's "0 B/s" texts.
  builder.manage(std::make_shared<network_monitor::NetworkMonitor>(
      [] { return std::optional<network_monitor::ByteCounters>(network_monitor::ByteCounters{}); },
      std::chrono::steady_clock::now));
  builder.setup([](framework::App& app) { return tray::setup(app); });
  framework::testing::RunningApp running(builder, framework::testing::main_window_context());
  const Result<SingBoxReading> gone = Error("transport error");
  Result<SingBoxReading> reading = gone;
  // Captured by reference so that each entry of `passes` can set the reply for the next pass.
  auto updater = updater_for(running.app(), [&] { return reading; });
  const struct {
    const char* name;
    Result<SingBoxReading> reading;
    int changes;
    const char* tooltip;
  } passes[] = {
      {"the first pass sets both", reading_of(SingBoxState::Connected, "1.5 KB/s", "3.0 MB/s"), 2,
       "Aurelix \u2014 VPN\n\u2191 1.5 KB/s  \u2193 3.0 MB/s"},
      {"nothing changed", reading_of(SingBoxState::Connected, "1.5 KB/s", "3.0 MB/s"), 0,
       "Aurelix \u2014 VPN\n\u2191 1.5 KB/s  \u2193 3.0 MB/s"},
      {"a speed changed: both", reading_of(SingBoxState::Connected, "0 B/s", "0 B/s"), 2,
       "Aurelix \u2014 VPN\n\u2191 0 B/s  \u2193 0 B/s"},
      {"only the state changed: the tooltip", gone, 1, "Aurelix \u2014 Internet\n\u2191 0 B/s  \u2193 0 B/s"},
      {"nothing changed again", gone, 0, "Aurelix \u2014 Internet\n\u2191 0 B/s  \u2193 0 B/s"},
      {"back to earlier texts is a change", reading_of(SingBoxState::Connected, "1.5 KB/s", "3.0 MB/s"), 2,
       "Aurelix \u2014 VPN\n\u2191 1.5 KB/s  \u2193 3.0 MB/s"},
  };
  // text_changes counts tooltip and traffic-line sets together. The first pass sets both because
  // tooltip_set and traffic_line_set start empty. Going from connected with 0 B/s figures to gone
  // leaves the line "↑ 0 B/s  ↓ 0 B/s" as it was and changes only the tooltip's heading, so the
  // count is 1. The comparison is only against the last text set, so going back to earlier texts
  // counts again.
  int before = running.backend().tray("main")->text_changes;
  for (const auto& pass : passes) {
    reading = pass.reading;
    ASSERT_TRUE(run_pass(updater).ok());
    running.backend().wait_idle();
    int now = running.backend().tray("main")->text_changes;
    EXPECT_EQ(now - before, pass.changes) << pass.name;
    EXPECT_EQ(running.backend().tray("main")->tooltip, pass.tooltip) << pass.name;
    before = now;
  }
}

// Without the widget get_window finds no "traffic" window, so the widget step is skipped while the
// tooltip is still set.
TEST(TrafficUpdaterPass, WithoutTheWidgetTheTrayIsStillUpdated) {
  auto builder = shell_builder({.create_widget = false});
  framework::testing::RunningApp running(builder, framework::testing::main_window_context());
  auto updater = updater_for(running.app(), answering(reading_of(SingBoxState::Disconnected)));
  ASSERT_TRUE(run_pass(updater).ok());
  EXPECT_EQ(running.backend().tray("main")->tooltip, "Aurelix \u2014 Internet\n\u2191 0 B/s  \u2193 0 B/s");
  EXPECT_FALSE(running.backend().window("traffic"));
}

// run_pass checks both registrations before it calls the query, so `asked` stays 0 and the tooltip
// keeps the text it had before any pass.
TEST(TrafficUpdaterPass, RequiresBothStatesBeforeAskingAnything) {
  const struct {
    testing::ShellParts parts;
    const char* error;
  } cases[] = {
      {{.register_manager = false}, "SingBoxManager is not registered"},
      {{.register_monitor = false}, "NetworkMonitor is not registered"},
  };
  for (const auto& c : cases) {
    auto builder = shell_builder(c.parts);
    framework::testing::RunningApp running(builder, framework::testing::main_window_context());
    int asked = 0;
    auto updater = updater_for(running.app(), [&] {
      ++asked;
      return reading_of(SingBoxState::Connected);
    });
    auto pass = run_pass(updater);
    ASSERT_FALSE(pass.ok());
    EXPECT_EQ(pass.error().message(), c.error);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(running.backend().tray("main")->tooltip, "Aurelix \u2014 Disconnected");
  }
}

// The wait answers true three times and false on the fourth call. The sequence is the 2000 ms
// start wait, then 1000 ms and a pass, then 1000 ms and a pass, then 1000 ms, which ends the loop:
// four waits and two passes.
TEST(TrafficUpdaterLoop, WaitsTwoSecondsThenOneBeforeEveryPass) {
  auto builder = shell_builder({});
  framework::testing::RunningApp running(builder, framework::testing::main_window_context());
  std::vector<std::string> events;
  auto updater = updater_for(running.app(), [&] {
    events.push_back("pass");
    return reading_of(SingBoxState::Disconnected);
  });
  int waits = 0;
  updater.wait = [&](std::chrono::milliseconds d) {
    events.push_back("wait " + std::to_string(d.count()));
    return ++waits < 4;
  };
  run_traffic_updater(updater);
  EXPECT_EQ(events, (std::vector<std::string>{"wait 2000", "wait 1000", "pass", "wait 1000", "pass", "wait 1000"}));
}

// The first wait (2 s) and the second (1 s) answer true, and one pass follows. The third wait sets
// done and answers false. The test polls done for up to 500 × 10 ms, and then checks that the pass
// ran on a thread other than the test's.
TEST(TrafficUpdaterLoop, StartsOnItsOwnThreadForTheApplicationsTray) {
  auto builder = shell_builder({});
  framework::testing::RunningApp running(builder, framework::testing::main_window_context());
  std::atomic<bool> done{false};
  std::atomic<std::thread::id> pass_thread{};
  auto updater = updater_for(running.app(), [&] {
    pass_thread = std::this_thread::get_id();
    return reading_of(SingBoxState::Disconnected);
  });
  int waits = 0;
  updater.wait = [&](std::chrono::milliseconds) {
    if (++waits < 3) return true;
    done = true;
    return false;
  };
  start_updater(updater);
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(done);
  EXPECT_NE(pass_thread.load(), std::this_thread::get_id());
  EXPECT_EQ(running.backend().tray("main")->tooltip, "Aurelix \u2014 Internet\n\u2191 0 B/s  \u2193 0 B/s");
}

// The builder has no setup, so no tray icon exists and start_updater fails at its first check,
// before the traffic line is looked up.
TEST(TrafficUpdaterLoop, NeedsTheTrayAndItsTrafficLine) {
  framework::Builder builder;
  framework::testing::RunningApp running(builder, framework::testing::main_window_context());
  auto started = start_updater(running.app());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "tray icon `main` not found");
}

}  // namespace
}  // namespace quillon::traffic_widget
