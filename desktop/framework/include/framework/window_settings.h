#pragma once
// How a window looks and where it opens; all sizes and positions are in
// logical pixels.
#include <optional>
#include <string>

namespace quillon::framework {

/// A width and a height in logical pixels.
struct Size {
  double width = 0;
  double height = 0;
};

/// A point in logical pixels, from the top-left corner of the screen.
struct Position {
  double x = 0;
  double y = 0;
};

/// Everything a window is created with.
struct WindowSettings {
  /// Unique name by which the program finds the window again.
  std::string label;
  std::string title;
  /// The application page the window opens: a path inside the asset table
  /// ("index.html") or a full "quillon://app/..." URL.
  std::string url = "index.html";
  Size size{800, 600};
  std::optional<Size> min_size;
  /// Top-left corner; when absent the window is centred if `center` is set,
  /// else placed by the window system.
  std::optional<Position> position;
  bool center = false;
  bool resizable = true;
  /// Whether the window system offers to maximize, minimize and close it.
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  /// Whether the window casts a shadow (where the window system draws one).
  bool shadow = true;
  /// False for a frameless window whose page draws its own title bar.
  bool decorations = true;
  bool transparent = false;
  /// The colour (0xRRGGBB) the window shows from its first frame until its
  /// page paints; absent: the web view's own (white).
  std::optional<unsigned> background_color;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  /// Whether the window takes the keyboard focus when it first shows.
  bool focused = true;
  /// Whether files dragged from the desktop can be dropped on the page.
  bool file_drop = true;
  /// Whether the web view fills in forms from what it remembers.
  bool autofill = false;
  /// Whether the web view offers its developer tools ("Inspect Element").
  bool devtools = false;
};

/// The primary monitor's full area in physical pixels and its scale factor.
struct Monitor {
  double width = 0;
  double height = 0;
  double scale_factor = 1;
};

}  // namespace quillon::framework
