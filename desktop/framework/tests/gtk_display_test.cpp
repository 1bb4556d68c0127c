// A real window under Xvfb: the test host opens the test pages with the GTK
// backend; the pages call commands through the bridge and report back, the
// test closes the window the way a window manager does, takes a screenshot
// and ends the host through its exit request.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would break its headers.
#include "child_program.h"
#include "xvfb_display.h"

namespace {

using platform::testing::ChildProgram;
using quillon::framework::testing::XvfbDisplay;
namespace fs = std::filesystem;

std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

class FrameworkGtkDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A display number nobody uses, so the test never touches a real screen.
    xvfb_ = new XvfbDisplay();
    if (xvfb_->display()) setenv("DISPLAY", xvfb_->name().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    if (!XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_NE(xvfb_->display(), nullptr) << "Xvfb did not start";
    display_ = xvfb_->display();
    data_ = fs::temp_directory_path() / ("quillon-framework-display-" + std::to_string(getpid()));
    fs::create_directories(data_);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!data_.empty()) fs::remove_all(data_, ignored);
  }

  std::unique_ptr<ChildProgram> start_host() {
    auto host = std::make_unique<ChildProgram>(
        std::vector<std::string>{TEST_HOST_PATH},
        std::vector<std::string>{"DISPLAY=" + xvfb_->name(), "XDG_DATA_HOME=" + (data_ / "data").string(),
                                 "XDG_CACHE_HOME=" + (data_ / "cache").string(),
                                 "XDG_RUNTIME_DIR=" + data_.string()});
    return host;
  }

  Window main_window() { return xvfb_->wait_window("Framework Test Main", std::chrono::seconds(5)); }

  /// Sends a command to the host and answers its reply line.
  static std::string ask(ChildProgram& host, const std::string& command, const std::string& reply) {
    host.send(command);
    return host.wait_for(reply, std::chrono::seconds(10)).value_or("no reply to " + command);
  }

  bool wait_map_state(Window w, int state) { return xvfb_->wait_map_state(w, state, std::chrono::seconds(5)); }

  static XvfbDisplay* xvfb_;
  Display* display_ = nullptr;
  fs::path data_;
};

XvfbDisplay* FrameworkGtkDisplay::xvfb_ = nullptr;

TEST_F(FrameworkGtkDisplay, PageReachesCommandsOnlyFromTheTopFrameOfItsOwnOrigin) {
  auto host = start_host();
  ASSERT_TRUE(host->started());
  ASSERT_TRUE(host->wait_for("READY", std::chrono::seconds(30)));
  ASSERT_TRUE(host->wait_for("REPORT done", std::chrono::seconds(60))) << "the page did not finish its checks";
  std::map<std::string, std::string> reports;
  for (const auto& line : host->lines()) {
    if (line.rfind("REPORT ", 0) != 0) continue;
    auto rest = line.substr(7);
    auto space = rest.find(' ');
    reports[rest.substr(0, space)] = rest.substr(space + 1);
  }
  // Each check names what it proves; the page reports "ok" or "FAIL".
  const char* expected[] = {
      "echo",               // a call and its JSON answer, with label and origin from the program
      "late",               // answers from another thread, each to its own call
      "unknown",            // an unknown name: "Command nope not found"
      "plugin_refused",     // the permission check refuses before the plugin runs
      "plugin_granted",     // a granted plugin call runs
      "csp",                // the policy header of the served page is in force
      "page_world",         // the page's world has no message handler to call
      "bridge_fixed",       // the bridge object cannot be replaced
      "window_open",        // window.open opens nothing
      "same_origin_frame",  // a subframe has no bridge
      "same_origin_probe",  // the program refuses a message from a subframe
      "sandboxed_frame",    // a frame of another origin reaches neither bridge nor relay
      "sandboxed_probe",    // and the program refuses its message
      "navigation_refused", // the main frame cannot leave the application's pages
  };
  for (const char* name : expected) {
    ASSERT_TRUE(reports.count(name)) << "no report " << name;
    EXPECT_EQ(reports[name].substr(0, 2), "ok") << name << ": " << reports[name];
  }
  host->send("exit 0");
  EXPECT_EQ(host->wait_exit(std::chrono::seconds(20)), 0);
}

TEST_F(FrameworkGtkDisplay, WindowSettingsReachTheWindowAndItsWebView) {
  auto host = start_host();
  ASSERT_TRUE(host->started());
  ASSERT_TRUE(host->wait_for("READY", std::chrono::seconds(30)));
  EXPECT_EQ(ask(*host, "settings main", "SETTINGS main"), "SETTINGS main devtools=1 closable=1 file_drop=1");
  EXPECT_EQ(ask(*host, "settings plain", "SETTINGS plain"), "SETTINGS plain devtools=0 closable=0 file_drop=0");

  // The functions the window manager may offer, from the Motif hints: none
  // set on the main window (all allowed), no maximize or close on the other.
  auto functions = [&](const std::string& title) -> std::optional<long> {
    Window w = xvfb_->wait_window(title, std::chrono::seconds(5));
    if (!w) return std::nullopt;
    Atom hints = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display_, w, hints, 0, 5, False, AnyPropertyType, &type, &format, &count, &left, &data);
    std::optional<long> result;
    // Flags bit 0: the functions field is set.
    if (data && count >= 2 && (reinterpret_cast<long*>(data)[0] & 1)) result = reinterpret_cast<long*>(data)[1];
    if (data) XFree(data);
    return result.value_or(-1);
  };
  constexpr long kResize = 1 << 1, kMove = 1 << 2, kMinimize = 1 << 3;
  EXPECT_EQ(functions("Framework Test Main"), -1);
  EXPECT_EQ(functions("Framework Test Plain"), kResize | kMove | kMinimize);
  host->send("exit 0");
}

TEST_F(FrameworkGtkDisplay, CloseHidesScreenshotShowsThePageAndExitRunsTheHook) {
  auto host = start_host();
  ASSERT_TRUE(host->started());
  ASSERT_TRUE(host->wait_for("READY", std::chrono::seconds(30)));
  ASSERT_TRUE(host->wait_for("REPORT done", std::chrono::seconds(60)));
  Window w = main_window();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(wait_map_state(w, IsViewable));

  // Screenshot of the window: the page drew more than one colour.
  auto shot = (data_ / "main.png").string();
  run_output("import -display " + xvfb_->name() + " -window " + std::to_string(w) + " " + shot + " 2>&1");
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(fs::file_size(shot), 0u);
  auto colours = std::atoi(run_output("convert " + shot + " -format %k info: 2>/dev/null").c_str());
  EXPECT_GT(colours, 1) << "the window is a single colour";

  // A window manager's close: WM_DELETE_WINDOW. The host's hook refuses it
  // and hides the window.
  xvfb_->request_close(w);
  ASSERT_TRUE(host->wait_for("CLOSE_REQUESTED main", std::chrono::seconds(10)));
  EXPECT_TRUE(wait_map_state(w, IsUnmapped));
  EXPECT_EQ(ask(*host, "visible main", "VISIBLE main"), "VISIBLE main 0");

  // The tray menu's item brings it back; tooltip and item text change from
  // the host's reader thread.
  EXPECT_EQ(ask(*host, "tooltip ↑ 1 KB/s  ↓ 2 KB/s", "TOOLTIP"), "TOOLTIP ok");
  EXPECT_EQ(ask(*host, "menu Show Window", "MENU"), "MENU show");
  EXPECT_TRUE(wait_map_state(w, IsViewable));

  EXPECT_EQ(ask(*host, "monitor", "MONITOR"), "MONITOR 1280x800");

  // The page's confirm() is titled with the program's name; closing the
  // dialog answers it and leaves the program running.
  EXPECT_EQ(ask(*host, "eval main setTimeout(() => confirm('Reset network?'), 0)", "EVAL"), "EVAL ok");
  Window dialog = xvfb_->wait_window("Framework Test", std::chrono::seconds(5));
  ASSERT_NE(dialog, 0u) << "no dialog titled with the program's name";
  xvfb_->request_close(dialog);
  EXPECT_EQ(ask(*host, "visible main", "VISIBLE main"), "VISIBLE main 1");
  EXPECT_EQ(ask(*host, "exit 7", "EXIT_HOOK"), "EXIT_HOOK 7");
  EXPECT_EQ(host->wait_exit(std::chrono::seconds(20)), 7);
}

}  // namespace
