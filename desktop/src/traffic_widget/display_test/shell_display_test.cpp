// The tray, the traffic widget and the updater in a real GTK program under
// a private Xvfb, fed by the commands' fake service and the machine's own
// interface counters: the widget floats at its place with the updater's texts, comes
// back when hidden, and the tray menu acts on the main page.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../commands/testdata/fake_service.h"
// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "child_program.h"
#include "xvfb_display.h"
#include <X11/Xatom.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::testing::ChildProgram;
using quillon::framework::testing::XvfbDisplay;
using Clock = std::chrono::steady_clock;

const json kConnected = {{"GetStatus", {{"reply", {{"state", "CONNECTION_STATE_CONNECTED"},
                                                    {"traffic", {{"upload_speed", "1536"},
                                                                 {"download_speed", "3145728"}}}}}}}};
const json kDisconnected = {{"GetStatus", {{"reply", {{"state", "CONNECTION_STATE_DISCONNECTED"}}}}}};

class ShellDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_NE(x_.display(), nullptr) << "Xvfb did not start";
    data_ = fs::temp_directory_path() / ("quillon-shell-display-" + std::to_string(getpid()));
    fs::create_directories(data_);
  }
  void TearDown() override {
    host_.reset();
    std::error_code ignored;
    if (!data_.empty()) fs::remove_all(data_, ignored);
  }

  void start_host() {
    const std::string page = fs::exists(TRAFFIC_PAGE_BUILT) ? TRAFFIC_PAGE_BUILT : TRAFFIC_PAGE_SOURCE;
    host_ = std::make_unique<ChildProgram>(
        std::vector<std::string>{SHELL_HOST_PATH, page},
        std::vector<std::string>{"DISPLAY=" + x_.name(), "HOME=" + data_.string(),
                                 "XDG_DATA_HOME=" + (data_ / "data").string(),
                                 "XDG_CACHE_HOME=" + (data_ / "cache").string(), "XDG_RUNTIME_DIR=" + data_.string(),
                                 std::string("WINDOWS_TOOLS_DIR=") + STAND_IN_DIR, "STAND_IN_RULES=", "STAND_IN_LOG=",
                                 "KORVALD_PORT=" + std::to_string(service_.port())},
        (data_ / "host.err").string());
  }

  /// The next report called `name`.
  json report(const std::string& name) {
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
      auto line = host_->wait_for("REPORT {", 10s);
      if (!line) break;
      json value = json::parse(line->substr(7));
      if (value.value("name", "") == name) return value;
    }
    return json{{"missing", name}};
  }

  /// Reads the widget's texts and classes until `done` holds, for at most
  /// `limit`.
  json widget_when(const std::function<bool(const json&)>& done, std::chrono::seconds limit) {
    json last;
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(300ms)) {
      host_->send("read");
      last = report("widget");
      if (done(last)) break;
    }
    return last;
  }

  std::string traffic_line() {
    host_->send("line");
    return host_->wait_for("LINE ", 10s).value_or("LINE (no reply)").substr(5);
  }

  std::vector<std::string> net_wm_state(Window w) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<std::string> names;
    Display* d = x_.display();
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format,
                           &count, &after, &data) == Success && data) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        char* name = XGetAtomName(d, atoms[i]);
        names.emplace_back(name);
        XFree(name);
      }
      XFree(data);
    }
    return names;
  }

  /// Left, top, width, height on the screen.
  std::vector<int> geometry(Window w) {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(x_.display(), w, DefaultRootWindow(x_.display()), 0, 0, &x, &y, &child);
    XWindowAttributes attributes{};
    XGetWindowAttributes(x_.display(), w, &attributes);
    return {x, y, attributes.width, attributes.height};
  }

  quillon::testing::FakeKorvald service_;
  XvfbDisplay x_;
  fs::path data_;
  std::unique_ptr<ChildProgram> host_;
};

TEST_F(ShellDisplay, WidgetFloatsWithTheUpdatersTextsAndTheTrayDrivesTheMainPage) {
  service_.set_scenario(kConnected);
  start_host();
  ASSERT_TRUE(host_->started());
  ASSERT_TRUE(host_->wait_for("READY", 60s)) << "the host did not start";

  // The widget: on top, outside the taskbar, at its place on the 1280 x 800
  // screen.
  Window widget = x_.wait_window("Traffic Monitor", 10s);
  ASSERT_NE(widget, 0u);
  ASSERT_TRUE(x_.wait_map_state(widget, IsViewable, 5s));
  EXPECT_EQ(geometry(widget), std::vector<int>({930, 756, 110, 40}));
  auto state = net_wm_state(widget);
  EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE"), state.end());
  EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_SKIP_TASKBAR"), state.end());

  // Tunnel up with figures: the service's texts in mode vpn.
  json up = widget_when([](const json& w) { return w.value("w", "") == "widget vpn"; }, 15s);
  // Xvfb has no compositor: the widget paints its own opaque background
  // (the light theme's), so the speeds do not sit on black.
  EXPECT_EQ(up, (json{{"name", "widget"}, {"u", "1.5 KB/s"}, {"d", "3.0 MB/s"}, {"w", "widget vpn"},
                      {"ind", "indicator vpn"}, {"background", "rgb(243, 243, 243)"}}));
  EXPECT_EQ(traffic_line(), "\u2191 1.5 KB/s  \u2193 3.0 MB/s");

  // Tunnel down: the machine's own interface counters, in mode net.
  service_.set_scenario(kDisconnected);
  json down = widget_when([](const json& w) { return w.value("w", "") == "widget net"; }, 15s);
  const std::string rate = R"(\d+(\.\d)? (B|KB|MB|GB)/s)";
  EXPECT_EQ(down.value("ind", ""), "indicator net");
  EXPECT_TRUE(std::regex_match(down.value("u", ""), std::regex(rate))) << down.dump();
  EXPECT_TRUE(std::regex_match(down.value("d", ""), std::regex(rate))) << down.dump();
  const std::string line = traffic_line();
  EXPECT_TRUE(std::regex_match(line, std::regex("\u2191 " + rate + "  \u2193 " + rate))) << line;

  // Something hides the widget: the next pass brings it back.
  host_->send("hide traffic");
  host_->send("visible traffic");
  EXPECT_EQ(host_->wait_for("VISIBLE traffic", 10s).value_or(""), "VISIBLE traffic 0");
  EXPECT_TRUE(x_.wait_map_state(widget, IsViewable, 5s)) << "the widget stayed hidden";

  // The main window closed (hidden): Disconnect runs in the hidden page.
  Window main = x_.wait_window("Shell Test Main", 10s);
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(x_.wait_map_state(main, IsViewable, 5s));
  x_.request_close(main);
  ASSERT_TRUE(x_.wait_map_state(main, IsUnmapped, 5s));
  host_->send("menu disconnect");
  EXPECT_EQ(report("disconnectVPN"), (json{{"name", "disconnectVPN"}, {"hidden", true}}));
  EXPECT_FALSE(x_.wait_map_state(main, IsViewable, 500ms));

  // Connect shows the window and calls toggleVPN.
  host_->send("menu connect");
  EXPECT_EQ(report("toggleVPN").value("name", ""), "toggleVPN");
  EXPECT_TRUE(x_.wait_map_state(main, IsViewable, 5s));

  // Show brings it back after another close.
  x_.request_close(main);
  ASSERT_TRUE(x_.wait_map_state(main, IsUnmapped, 5s));
  host_->send("menu show");
  EXPECT_TRUE(x_.wait_map_state(main, IsViewable, 5s));

  // Quit ends the program with code 0.
  host_->send("menu quit");
  EXPECT_EQ(host_->wait_for("EXIT", 20s).value_or(""), "EXIT 0");
  EXPECT_EQ(host_->wait_exit(20s), 0);
}

}  // namespace
