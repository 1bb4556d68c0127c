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
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A child process with pipes to its standard input and output.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      close(in[1]);
      close(out[0]);
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0 && !exit_code_) {
      // Asked first, so that Xvfb removes its lock and socket.
      kill(pid_, SIGTERM);
      if (!wait_exit(std::chrono::seconds(3))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }
  bool started() const { return pid_ > 0; }
  bool running() {
    if (pid_ <= 0 || exit_code_) return false;
    return !wait_exit(std::chrono::milliseconds(0));
  }

  void send(const std::string& line) {
    std::string text = line + "\n";
    (void)!write(to_, text.data(), text.size());
  }

  /// The next output line, waiting at most `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  /// Reads lines until one starts with `prefix`; that line, or nothing.
  std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto line = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!line) return std::nullopt;
      lines_.push_back(*line);
      if (line->rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }

  /// The exit code, waiting at most `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    do {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return std::nullopt;
  }

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  std::optional<int> exit_code_;
};

std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

Window find_window(Display* display, Window parent, const std::string& title) {
  Window root, up, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, parent, &root, &up, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
    if (!found) found = find_window(display, children[i], title);
  }
  if (children) XFree(children);
  return found;
}

class FrameworkGtkDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return;
    // A display number nobody uses, so the test never touches a real screen.
    for (int n = 90; n < 190; ++n) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        continue;
      }
      std::string name = ":" + std::to_string(n);
      xvfb_ = new Child({"/usr/bin/Xvfb", name, "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {});
      for (int i = 0; i < 100 && !display_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        display_ = XOpenDisplay(name.c_str());
      }
      // Another test process may have taken the number first; then our
      // Xvfb has ended and the display we reached is not ours.
      if (display_ && !xvfb_->running()) {
        XCloseDisplay(display_);
        display_ = nullptr;
      }
      if (display_) {
        display_name_ = name;
        setenv("DISPLAY", name.c_str(), 1);
        return;
      }
      delete xvfb_;
      xvfb_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_NE(display_, nullptr) << "Xvfb did not start";
    data_ = fs::temp_directory_path() / ("quillon-framework-display-" + std::to_string(getpid()));
    fs::create_directories(data_);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!data_.empty()) fs::remove_all(data_, ignored);
  }

  std::unique_ptr<Child> start_host() {
    auto host = std::make_unique<Child>(
        std::vector<std::string>{TEST_HOST_PATH},
        std::vector<std::string>{"DISPLAY=" + display_name_, "XDG_DATA_HOME=" + (data_ / "data").string(),
                                 "XDG_CACHE_HOME=" + (data_ / "cache").string(),
                                 "XDG_RUNTIME_DIR=" + data_.string()});
    return host;
  }

  Window main_window() {
    for (int i = 0; i < 100; ++i) {
      if (Window w = find_window(display_, DefaultRootWindow(display_), "Framework Test Main")) return w;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }

  /// Sends a command to the host and answers its reply line.
  static std::string ask(Child& host, const std::string& command, const std::string& reply) {
    host.send(command);
    return host.wait_for(reply, std::chrono::seconds(10)).value_or("no reply to " + command);
  }

  int map_state(Window w) {
    XWindowAttributes attributes{};
    XSync(display_, False);
    XGetWindowAttributes(display_, w, &attributes);
    return attributes.map_state;
  }

  bool wait_map_state(Window w, int state) {
    for (int i = 0; i < 100; ++i) {
      if (map_state(w) == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  /// A window manager's close: WM_DELETE_WINDOW.
  void close_window(Window w) {
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = w;
    close.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &close);
    XFlush(display_);
  }

  static Child* xvfb_;
  static Display* display_;
  static std::string display_name_;
  fs::path data_;
};

Child* FrameworkGtkDisplay::xvfb_ = nullptr;
Display* FrameworkGtkDisplay::display_ = nullptr;
std::string FrameworkGtkDisplay::display_name_;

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
    Window w = 0;
    for (int i = 0; i < 100 && !w; ++i) {
      w = find_window(display_, DefaultRootWindow(display_), title);
      if (!w) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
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
  run_output("import -display " + display_name_ + " -window " + std::to_string(w) + " " + shot + " 2>&1");
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(fs::file_size(shot), 0u);
  auto colours = std::atoi(run_output("convert " + shot + " -format %k info: 2>/dev/null").c_str());
  EXPECT_GT(colours, 1) << "the window is a single colour";

  // A window manager's close: WM_DELETE_WINDOW. The host's hook refuses it
  // and hides the window.
  close_window(w);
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
  Window dialog = 0;
  for (int i = 0; i < 100 && !dialog; ++i) {
    dialog = find_window(display_, DefaultRootWindow(display_), "Framework Test");
    if (!dialog) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(dialog, 0u) << "no dialog titled with the program's name";
  close_window(dialog);
  EXPECT_EQ(ask(*host, "visible main", "VISIBLE main"), "VISIBLE main 1");
  EXPECT_EQ(ask(*host, "exit 7", "EXIT_HOOK"), "EXIT_HOOK 7");
  EXPECT_EQ(host->wait_exit(std::chrono::seconds(20)), 7);
}

}  // namespace
