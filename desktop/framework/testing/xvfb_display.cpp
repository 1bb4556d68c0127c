#include "xvfb_display.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace quillon::framework::testing {

using Clock = std::chrono::steady_clock;
using platform::testing::ChildProgram;

XvfbDisplay::XvfbDisplay() {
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

XvfbDisplay::~XvfbDisplay() {
  if (display_) XCloseDisplay(display_);
}

bool XvfbDisplay::available() { return access("/usr/bin/Xvfb", X_OK) == 0; }

Window XvfbDisplay::find_window(const std::string& title) { return find_under(DefaultRootWindow(display_), title); }

Window XvfbDisplay::wait_window(const std::string& title, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  do {
    if (Window w = find_window(title)) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < deadline);
  return 0;
}

int XvfbDisplay::map_state(Window w) {
  XWindowAttributes attributes{};
  XSync(display_, False);
  if (!XGetWindowAttributes(display_, w, &attributes)) return IsUnmapped;
  return attributes.map_state;
}

bool XvfbDisplay::wait_map_state(Window w, int state, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  do {
    if (map_state(w) == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < deadline);
  return false;
}

XvfbDisplay::Image XvfbDisplay::image(Window w) {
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

size_t XvfbDisplay::colours(Window w, const std::string& ppm_path) {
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

void XvfbDisplay::request_close(Window w) {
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

Window XvfbDisplay::find_under(Window parent, const std::string& title) {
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

}  // namespace quillon::framework::testing
