#pragma once
// The backend the program runs on: GTK 3 windows with WebKitGTK web views,
// pages served from the asset table under quillon://app, and a GtkStatusIcon
// tray icon.
#include <memory>
#include <string>

#include "framework/backend.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace quillon::framework {

/// The name of the page-side bridge object: window.__QUILLON__.invoke(cmd, args)
/// answers a Promise that settles once with the command's value or error text.
inline constexpr const char* kBridgeObject = "__QUILLON__";
/// The isolated script world that carries the bridge's messages; page script
/// cannot reach it.
inline constexpr const char* kBridgeWorld = "quillon-bridge";
/// The message handler registered in that world.
inline constexpr const char* kBridgeHandler = "quillon_invoke";

class GtkBackend : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  platform::Status start(BackendHost& host, const BackendConfig& config) override;
  void run() override;
  void wake() override;
  void quit() override;
  platform::Status create_window(const WindowSettings& settings) override;
  void destroy_window(const std::string& label) override;
  platform::Status window_op(const std::string& label, WindowOp op) override;
  platform::Result<bool> window_query(const std::string& label, WindowQuery query) override;
  platform::Status set_title(const std::string& label, const std::string& title) override;
  platform::Status eval(const std::string& label, const std::string& script) override;
  std::optional<Monitor> primary_monitor() override;
  platform::Status create_tray(const TraySettings& settings) override;
  platform::Status set_tray_tooltip(const std::string& tray_id, const std::string& text) override;
  platform::Status set_menu_item_text(const std::string& tray_id, const std::string& item_id,
                                      const std::string& text) override;

  /// The native window of `label`, or null (main thread only).
  GtkWidget* native_window(const std::string& label) const;
  /// The web view of `label`, or null (main thread only).
  WebKitWebView* native_web_view(const std::string& label) const;
  /// The menu of tray `tray_id`, or null (main thread only).
  GtkWidget* native_tray_menu(const std::string& tray_id) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::framework
