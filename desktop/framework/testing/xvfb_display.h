#pragma once
// For tests only: an Xvfb server of the test's own and a connection to it,
// so that a display test never touches a real screen. Include it after
// every other header: Xlib defines macros such as Status and None.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "child_program.h"

namespace quillon::framework::testing {

/// An Xvfb server on a display number nobody uses, and a connection to it.
class XvfbDisplay {
 public:
  XvfbDisplay();
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  static bool available();
  Display* display() const { return display_; }
  const std::string& name() const { return name_; }

  /// The first window whose name is `title`, or 0.
  Window find_window(const std::string& title);

  /// Waits up to `limit` for a window named `title`.
  Window wait_window(const std::string& title, std::chrono::milliseconds limit);

  int map_state(Window w);

  bool wait_map_state(Window w, int state, std::chrono::milliseconds limit);

  /// A window's image: 0xRRGGBB pixels, row by row from the top.
  struct Image {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  };

  /// The window's current image; empty when it cannot be read.
  Image image(Window w);

  /// The number of distinct colours in the window's current image (0 when
  /// it cannot be read); with `ppm_path` the image is also written there.
  size_t colours(Window w, const std::string& ppm_path = "");

  /// A window manager's close: WM_DELETE_WINDOW sent to the window.
  void request_close(Window w);

 private:
  Window find_under(Window parent, const std::string& title);

  std::unique_ptr<platform::testing::ChildProgram> server_;
  Display* display_ = nullptr;
  std::string name_;
};

}  // namespace quillon::framework::testing
