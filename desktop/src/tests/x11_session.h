#pragma once
// An own Xvfb display and child programs on it, for the display test and
// the start-up benchmark: nothing here touches a real screen. Include it
// after every other header: Xlib defines macros such as Status and None.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quillon::shell::testing {

using Clock = std::chrono::steady_clock;

/// The environment of the shell's test host with everything of its own
/// below `root` (home, data, cache, runtime folder, the stand-in tools' log,
/// the registry), on `display`, talking to the service on `service_port`.
inline std::vector<std::string> host_environment(const std::filesystem::path& root, const std::string& display,
                                                 const std::string& service_port) {
  auto path = [&](const char* name) { return (root / name).string(); };
  return {"DISPLAY=" + display, "HOME=" + path("home"), "LOCALAPPDATA=" + path("local"),
          "XDG_DATA_HOME=" + path("data"), "XDG_CACHE_HOME=" + path("cache"), "XDG_RUNTIME_DIR=" + root.string(),
          "WINDOWS_TOOLS_DIR=" STAND_IN_DIR, "STAND_IN_LOG=" + path("tools.log"),
          "WINDOWS_REGISTRY_DIR=" + path("registry"), "INTERNET_SETTINGS_LOG=" + path("internet.log"),
          "KORVALD_PORT=" + service_port};
}

/// Moves the calling thread (and the programs it starts from now on) into a
/// network namespace of its own with only its loopback up, so that the
/// pages' outside requests fail at once and nothing leaves the machine.
/// Needs root; false with the reason in `why` otherwise.
inline bool enter_own_network_namespace(std::string& why) {
  if (unshare(CLONE_NEWNET) != 0) {
    why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) close(fd);
  if (!up) why = "cannot bring up the namespace's loopback";
  return up;
}

/// A child process with a pipe to its standard input, its standard output
/// read line by line, and its standard error written to a file.
class ChildProgram {
 public:
  ChildProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& stderr_path = "/dev/null") {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, 2);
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
  ~ChildProgram() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0 && !exit_code_) {
      kill(pid_, SIGTERM);
      if (!wait_exit(std::chrono::seconds(3))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running() { return pid_ > 0 && !exit_code_ && !wait_exit(std::chrono::milliseconds(0)); }

  void send(const std::string& line) {
    std::string text = line + "\n";
    (void)!write(to_, text.data(), text.size());
  }

  /// Reads lines until one starts with `prefix`; that line, or nothing.
  std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        lines_.push_back(line);
        if (line.rfind(prefix, 0) == 0) return line;
        continue;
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

  /// The exit code (128 + signal when killed), waiting at most `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (exit_code_) return exit_code_;
    auto deadline = Clock::now() + limit;
    do {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

/// An Xvfb server on a display number nobody uses, and a connection to it.
class XvfbDisplay {
 public:
  XvfbDisplay() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return;
    // Windows come and go while the tree is walked; Xlib's default handler
    // would end the process on the first one that is gone.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    for (int n = 140; n < 240 && !display_; ++n) {
      namespace fs = std::filesystem;
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        continue;
      }
      std::string name = ":" + std::to_string(n);
      server_ = std::make_unique<ChildProgram>(
          std::vector<std::string>{"/usr/bin/Xvfb", name, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
          std::vector<std::string>{});
      for (int i = 0; i < 100 && !display_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        display_ = XOpenDisplay(name.c_str());
      }
      // Another process may have taken the number first; the display we
      // reached is then not ours.
      if (display_ && !server_->running()) {
        XCloseDisplay(display_);
        display_ = nullptr;
      }
      if (display_) {
        name_ = name;
      } else {
        server_.reset();
      }
    }
  }
  ~XvfbDisplay() {
    if (display_) XCloseDisplay(display_);
  }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  static bool available() { return access("/usr/bin/Xvfb", X_OK) == 0; }
  Display* display() const { return display_; }
  const std::string& name() const { return name_; }

  /// The first window whose name is `title`, or 0.
  Window find_window(const std::string& title) { return find_under(DefaultRootWindow(display_), title); }

  /// Waits up to `limit` for a window named `title`.
  Window wait_window(const std::string& title, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    do {
      if (Window w = find_window(title)) return w;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return 0;
  }

  int map_state(Window w) {
    XWindowAttributes attributes{};
    XSync(display_, False);
    if (!XGetWindowAttributes(display_, w, &attributes)) return IsUnmapped;
    return attributes.map_state;
  }

  bool wait_map_state(Window w, int state, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    do {
      if (map_state(w) == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
  }

  /// A window's image: 0xRRGGBB pixels, row by row from the top.
  struct Image {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  };

  /// The window's current image; empty when it cannot be read.
  Image image(Window w) {
    Image out;
    XWindowAttributes attributes{};
    XSync(display_, False);
    if (!XGetWindowAttributes(display_, w, &attributes) || attributes.map_state != IsViewable) return out;
    XImage* image = XGetImage(display_, w, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return out;
    out.width = image->width;
    out.height = image->height;
    out.pixels.reserve(static_cast<size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) out.pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y) & 0xffffff));
    }
    XDestroyImage(image);
    return out;
  }

  /// The number of distinct colours in the window's current image (0 when
  /// it cannot be read); with `ppm_path` the image is also written there.
  size_t colours(Window w, const std::string& ppm_path = "") {
    Image shot = image(w);
    if (shot.pixels.empty()) return 0;
    if (!ppm_path.empty()) {
      std::ofstream ppm(ppm_path, std::ios::binary);
      ppm << "P6\n" << shot.width << " " << shot.height << "\n255\n";
      for (uint32_t pixel : shot.pixels) {
        char rgb[3] = {static_cast<char>(pixel >> 16 & 0xff), static_cast<char>(pixel >> 8 & 0xff), static_cast<char>(pixel & 0xff)};
        ppm.write(rgb, 3);
      }
    }
    return std::set<uint32_t>(shot.pixels.begin(), shot.pixels.end()).size();
  }

  /// A window manager's close: WM_DELETE_WINDOW sent to the window.
  void request_close(Window w) {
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

 private:
  Window find_under(Window parent, const std::string& title) {
    Window root, up, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, parent, &root, &up, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) && name) {
        if (title == name) found = children[i];
        XFree(name);
      }
      if (!found) found = find_under(children[i], title);
    }
    if (children) XFree(children);
    return found;
  }

  std::unique_ptr<ChildProgram> server_;
  Display* display_ = nullptr;
  std::string name_;
};

}  // namespace quillon::shell::testing
