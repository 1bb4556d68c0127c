// The program in a real window under an own Xvfb, inside a network
// namespace of the test's own (only its loopback exists, so the pages'
// outside requests fail at once and nothing leaves the machine): the main
// window opens on the embedded page, page script calls commands by name,
// a close request hides the window, and the exit clean-up asks the service
// (a fake one on loopback) to disconnect.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testdata/fake_service.h"
// Last: Xlib's macros would break the headers above.
#include "shell_session.h"

namespace quillon::shell {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ChildProgram;
using testing::XvfbDisplay;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ShellMainWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!XvfbDisplay::available()) return;
    namespace_ready_ = testing::enter_own_network_namespace(namespace_problem_);
    if (namespace_ready_) display_ = new XvfbDisplay();
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    if (!XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    if (!namespace_ready_) GTEST_SKIP() << "needs its own network namespace (root): " << namespace_problem_;
    ASSERT_TRUE(display_ && display_->display()) << "Xvfb did not start";
    root_ = fs::temp_directory_path() / ("quillon-shell-display-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
  }
  void TearDown() override {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  std::unique_ptr<ChildProgram> start_host(const std::string& service_port) {
    return std::make_unique<ChildProgram>(std::vector<std::string>{SHELL_TEST_HOST_PATH},
                                          testing::host_environment(root_, display_->name(), service_port),
                                          (root_ / "host.err").string());
  }

  /// Evaluates `script` in the main page until a report named `name`
  /// arrives; its arguments.
  static Json ask_page(ChildProgram& host, const std::string& name, const std::string& script) {
    auto deadline = testing::Clock::now() + 60s;
    while (testing::Clock::now() < deadline) {
      host.send("eval main " + script);
      auto line = host.wait_for("REPORT ", 2s);
      if (!line) continue;
      auto report = Json::parse(line->substr(7), nullptr, false);
      if (report.is_object() && report.value("name", "") == name) return report;
    }
    return Json();
  }

  static XvfbDisplay* display_;
  static bool namespace_ready_;
  static std::string namespace_problem_;
  fs::path root_;
};

XvfbDisplay* ShellMainWindow::display_ = nullptr;
bool ShellMainWindow::namespace_ready_ = false;
std::string ShellMainWindow::namespace_problem_;

// Reports once the page has loaded and the bridge is there.
constexpr const char* kPageProbe =
    "(function(){var q=window.__QUILLON__;if(!q||document.readyState!=='complete')return;"
    "q.invoke('test_report',{name:'page',title:document.title,href:location.href,"
    "scripts:document.scripts.length});})()";

// Calls commands by name, as the page's own script does, and reports
// every answer and error.
constexpr const char* kCommandProbe =
    "(async function(){var q=window.__QUILLON__,r={};"
    "async function t(k,c,a){try{r[k]={ok:await q.invoke(c,a)};}catch(e){r[k]={error:String(e)};}}"
    "await t('servers','vpn_list_servers',{});"
    "await t('status','singbox_status',{});"
    "await t('unknown','nope',{});"
    "await t('args','singbox_connect',{});"
    "await t('maximized','plugin:window|is_maximized',{});"
    "await t('execute','plugin:shell|execute',{program:'nslookup',args:['example.com']});"
    "q.invoke('test_report',{name:'commands',result:r});})()";

TEST_F(ShellMainWindow, MainWindowCommandsCloseAndExitCleanUp) {
  quillon::testing::FakeKorvald service;
  service.set_scenario({{"GetStatus", {{"reply", {{"state", 3}}}}}});
  auto host = start_host(std::to_string(service.port()));
  ASSERT_TRUE(host->started());
  ASSERT_TRUE(host->wait_for("READY", 60s)) << read_text(root_ / "host.err");

  // The main window, frameless, on the embedded main page.
  Window main = display_->wait_window("Aurelix", 20s);
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(display_->wait_map_state(main, IsViewable, 20s));
  // From its first frame the window is as dark as the page's background,
  // before and after the page paints: never the web view's white.
  // Frames are read until the page has drawn its title bar (more than one
  // colour), for at most 10 s.
  size_t frames = 0, light = 0;
  uint32_t seen = 0;
  for (auto until = testing::Clock::now() + 10s; testing::Clock::now() < until;) {
    auto frame = display_->image(main);
    if (frame.pixels.empty()) continue;
    ++frames;
    const uint32_t pixel = frame.at(frame.width / 2, frame.height - 2);
    if ((pixel >> 16 & 0xff) >= 0x30 || (pixel >> 8 & 0xff) >= 0x30 || (pixel & 0xff) >= 0x40) {
      ++light;
      seen = pixel;
    }
    if (std::set<uint32_t>(frame.pixels.begin(), frame.pixels.end()).size() > 1) break;
  }
  EXPECT_GT(frames, 0u);
  EXPECT_EQ(light, 0u) << light << " of " << frames << " frames before the page drew were light, as 0x" << std::hex << seen;
  auto page = ask_page(*host, "page", kPageProbe);
  ASSERT_TRUE(page.is_object()) << "the page never reported; host log:\n" << read_text(root_ / "host.err");
  EXPECT_EQ(page["title"], "Aurelix");
  EXPECT_EQ(page["href"], "quillon://app/index.html");
  EXPECT_NE(display_->wait_window("Traffic Monitor", 20s), 0u) << "no traffic widget";

  auto commands = ask_page(*host, "commands", kCommandProbe);
  ASSERT_TRUE(commands.is_object());
  const Json& r = commands["result"];
  EXPECT_EQ(r["servers"]["ok"].size(), 3u) << r.dump();
  EXPECT_EQ(r["status"]["ok"]["state"], "connected") << r.dump();
  EXPECT_EQ(r["unknown"]["error"], "Command nope not found");
  EXPECT_EQ(r["args"]["error"],
            "invalid args `configJson` for command `singbox_connect`: command singbox_connect missing required key "
            "configJson");
  EXPECT_EQ(r["maximized"]["ok"], false) << r.dump();
  EXPECT_EQ(r["execute"]["error"], "plugin:shell|execute not allowed: not granted by the permission set");

  // A screenshot: the page drew more than one colour.
  auto shot = (root_ / "main.ppm").string();
  size_t colours = 0;
  for (int i = 0; i < 100 && colours < 2; ++i) {
    colours = display_->colours(main, shot);
    if (colours < 2) std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(fs::file_size(shot), 0u);
  EXPECT_GT(colours, 1u) << "the window is a single colour";

  // A window manager's close hides the window; the program goes on.
  display_->request_close(main);
  EXPECT_TRUE(display_->wait_map_state(main, IsUnmapped, 10s));
  host->send("visible main");
  EXPECT_EQ(host->wait_for("VISIBLE main", 10s).value_or("no answer"), "VISIBLE main 0");
  EXPECT_TRUE(host->running());

  // Quit: the loop ends, the exit clean-up asks the service to disconnect.
  service.clear_calls();
  host->send("exit 0");
  EXPECT_EQ(host->wait_for("EXITED", 60s).value_or("no exit"), "EXITED 0");
  EXPECT_EQ(host->wait_exit(20s), 0);
  int disconnects = 0;
  for (const auto& call : service.calls()) disconnects += call["method"] == "DisconnectTunnel";
  EXPECT_EQ(disconnects, 1);
  auto err = read_text(root_ / "host.err");
  EXPECT_NE(err.find("[VPN-CORE] App exiting \u2014 cleaning up proxy..."), std::string::npos) << err;
  EXPECT_NE(err.find("[VPN-CORE] Cleanup complete"), std::string::npos) << err;
}

// The same exit against the real service, when this build has it: korvald
// in a console on its default loopback port (free in this namespace), its
// data and tools in the test's folder.
TEST_F(ShellMainWindow, ExitDisconnectsTheRealService) {
  const std::string korvald = std::string(BUILD_ROOT) + "/bin/korvald";
  if (access(korvald.c_str(), X_OK) != 0) GTEST_SKIP() << "korvald is not built";
  auto data = root_ / "ProgramData";
  fs::create_directories(data);
  ChildProgram service({korvald, "-interactive", "-log-level", "debug"},
                       {"ProgramData=" + data.string(), "WINDOWS_TOOLS_DIR=" STAND_IN_DIR,
                        "STAND_IN_LOG=" + (root_ / "service-tools.log").string(),
                        "WINDOWS_REGISTRY_DIR=" + (root_ / "registry").string()},
                       (root_ / "korvald.err").string());
  ASSERT_TRUE(service.started());
  auto log = data / "korvald" / "daemon.log";
  auto listening = [&] { return read_text(log).find("gRPC server listening") != std::string::npos; };
  for (int i = 0; i < 200 && !listening() && service.running(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(listening()) << read_text(root_ / "korvald.err") << read_text(log);

  auto host = start_host("50051");
  ASSERT_TRUE(host->wait_for("READY", 60s)) << read_text(root_ / "host.err");
  ASSERT_TRUE(ask_page(*host, "page", kPageProbe).is_object());
  host->send("exit 0");
  EXPECT_EQ(host->wait_exit(60s), 0);
  std::string calls = read_text(log);
  EXPECT_NE(calls.find("\"method\":\"/korvald.Korvald/DisconnectTunnel\""), std::string::npos) << calls;
  EXPECT_TRUE(service.running());
}


/// The viewable windows straight under the root that no window manager
/// handles (menus and other pop-ups).
std::vector<Window> popups(Display* display) {
  Window root, up, *children = nullptr;
  unsigned count = 0;
  std::vector<Window> out;
  XSync(display, False);
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &up, &children, &count)) return out;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[i], &attributes) && attributes.override_redirect &&
        attributes.map_state == IsViewable && attributes.width > 1 && attributes.height > 1) {
      out.push_back(children[i]);
    }
  }
  if (children) XFree(children);
  return out;
}

/// Runs xdotool on the test's display; its first output line.
std::string xdotool(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProgram tool(argv, {"DISPLAY=" + display});
  auto line = tool.wait_for("", 10s);
  tool.wait_exit(10s);
  return line.value_or("");
}

// The tray icon in a tray host: a double click shows the hidden window and
// focuses it, with no menu; a single click opens the menu.
TEST_F(ShellMainWindow, ADoubleClickOnTheTrayIconShowsTheWindowAndASingleClickOpensTheMenu) {
  if (access("/usr/bin/trayer", X_OK) != 0 || access("/usr/bin/xdotool", X_OK) != 0) {
    GTEST_SKIP() << "needs trayer and xdotool";
  }
  ChildProgram tray_host({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                          "32", "--SetDockType", "false"},
                         {"DISPLAY=" + display_->name()}, (root_ / "trayer.err").string());
  quillon::testing::FakeKorvald service;
  service.set_scenario({{"GetStatus", {{"reply", {{"state", 0}}}}}});
  auto host = start_host(std::to_string(service.port()));
  ASSERT_TRUE(host->wait_for("READY", 60s)) << read_text(root_ / "host.err");
  Window main = display_->wait_window("Aurelix", 20s);
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(display_->wait_map_state(main, IsViewable, 20s));
  display_->request_close(main);
  ASSERT_TRUE(display_->wait_map_state(main, IsUnmapped, 10s));

  // The icon: the middle of the tray host, which is as wide as its icons,
  // once the icon has been embedded there.
  std::string id;
  int x = 0, y = 0, width = 0;
  for (int i = 0; i < 100 && width < 8; ++i, std::this_thread::sleep_for(100ms)) {
    id = xdotool(display_->name(), {"search", "--onlyvisible", "--class", "trayer"});
    if (id.empty()) continue;
    ChildProgram shell({"/usr/bin/xdotool", "getwindowgeometry", "--shell", id}, {"DISPLAY=" + display_->name()});
    std::map<std::string, int> values;
    for (std::optional<std::string> line; (line = shell.wait_for("", 5s));) {
      auto equals = line->find('=');
      if (equals != std::string::npos) values[line->substr(0, equals)] = std::atoi(line->c_str() + equals + 1);
    }
    x = values["X"], y = values["Y"], width = values["WIDTH"];
    if (values["HEIGHT"] > 0) y += values["HEIGHT"] / 2;
  }
  ASSERT_GE(width, 8) << "the tray host never showed an icon: " << read_text(root_ / "trayer.err");
  const std::string at_x = std::to_string(x + width / 2), at_y = std::to_string(y);

  xdotool(display_->name(), {"mousemove", at_x, at_y, "click", "--repeat", "2", "--delay", "80", "1"});
  EXPECT_TRUE(display_->wait_map_state(main, IsViewable, 10s)) << "a double click did not show the window";
  Window focus = 0;
  int revert = 0;
  for (int i = 0; i < 50; ++i, std::this_thread::sleep_for(100ms)) {
    XGetInputFocus(display_->display(), &focus, &revert);
    if (focus == main) break;
  }
  EXPECT_EQ(focus, main) << "the window shown is not focused";
  // No menu follows the double click, even after the double-click time.
  for (int i = 0; i < 15 && popups(display_->display()).empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(popups(display_->display()).empty()) << "a menu opened on the double click";

  xdotool(display_->name(), {"mousemove", at_x, at_y, "click", "1"});
  bool menu = false;
  for (int i = 0; i < 100 && !menu; ++i, std::this_thread::sleep_for(50ms)) menu = !popups(display_->display()).empty();
  EXPECT_TRUE(menu) << "a single click opened no menu";
  xdotool(display_->name(), {"key", "Escape"});
  host->send("exit 0");
  EXPECT_EQ(host->wait_exit(60s), 0);
}

}  // namespace
}  // namespace quillon::shell
