#pragma once
// Run events of the event loop and events of one window.
namespace quillon::framework {

/// An event of the event loop, handed to the run-event hook.
class RunEvent {
 public:
  enum class Kind {
    /// The loop runs; the configured windows exist and the setup hook ran.
    ready,
    /// Something asked the loop to end; the hook may prevent it.
    exit_requested,
    /// The loop has ended; the last event.
    exit,
  };

  RunEvent(Kind kind, int exit_code) : kind_(kind), exit_code_(exit_code) {}
  Kind kind() const { return kind_; }
  /// The code the program ends with (exit_requested and exit).
  int exit_code() const { return exit_code_; }
  /// Keeps the loop running (exit_requested only).
  void prevent_exit() {
    if (kind_ == Kind::exit_requested) prevented_ = true;
  }
  bool exit_prevented() const { return prevented_; }

 private:
  Kind kind_;
  int exit_code_;
  bool prevented_ = false;
};

/// An event of one window, handed to the window-event hook.
class WindowEvent {
 public:
  enum class Kind {
    /// The user or the program asked to close the window; refusable.
    close_requested,
    /// The window is gone.
    destroyed,
  };

  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  /// Refuses the close (close_requested only); the window stays as it is.
  void prevent_close() {
    if (kind_ == Kind::close_requested) prevented_ = true;
  }
  bool close_prevented() const { return prevented_; }

 private:
  Kind kind_;
  bool prevented_ = false;
};

}  // namespace quillon::framework
