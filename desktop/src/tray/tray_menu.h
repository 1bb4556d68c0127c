#pragma once
// The tray icon "main" and its menu: brings the main window back, starts or
// stops a connection through the main page, and quits the program.
#include <vector>

#include "framework/app.h"
#include "framework/tray.h"
#include "platform/result.h"

namespace quillon::tray {

/// The tray icon's id.
inline constexpr const char* kTrayId = "main";
/// The menu line with the current speeds, rewritten by the traffic updater.
inline constexpr const char* kTrafficItemId = "traffic";
/// The tooltip until the traffic updater's first pass.
inline constexpr const char* kInitialTooltip = "Aurelix — Disconnected";
/// The window whose page the menu drives.
inline constexpr const char* kMainWindow = "main";

/// The menu entries in menu order.
std::vector<framework::MenuEntry> menu_entries();

/// The tray icon with its menu, its handlers, the first tooltip and the
/// application's default window icon as its image (none when the
/// application has none).
framework::TraySettings tray_settings(const framework::App& app);

/// Creates the tray icon. Part of the setup hook; its error stops start-up.
platform::Status setup(framework::App& app);

/// The menu handler: show, connect (show, focus and "toggleVPN()"),
/// disconnect ("disconnectVPN()" in the main page as it is) and quit (exit
/// code 0); every failure is ignored.
void on_menu_event(framework::App& app, const framework::MenuEvent& event);

/// The icon handler: a double click with any button shows and focuses the
/// main window; everything else does nothing.
void on_icon_event(framework::App& app, const framework::TrayIconEvent& event);

}  // namespace quillon::tray
