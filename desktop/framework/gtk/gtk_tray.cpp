// The tray icon is a GtkStatusIcon: it reports clicks and double clicks,
// which the program needs, and shows in XEmbed system trays. (An
// AppIndicator reports neither and needs a StatusNotifier host.)
#include "gtk_internal.h"

// GtkStatusIcon and its calls are deprecated, so deprecation warnings are silenced up to the
// matching end macro.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace quillon::framework {

using platform::Error;
using platform::Status;

namespace {

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<GtkMenuItemRecord*>(data);
  // Sends the tray and item ids stored when the item was built, not its label.
  item->impl->host->on_menu_event(MenuEvent{item->tray_id, item->item_id});
}

MouseButton button_of(guint button) {
  switch (button) {
    case GDK_BUTTON_SECONDARY: return MouseButton::right;
    case GDK_BUTTON_MIDDLE: return MouseButton::middle;
    // Any other button, extra buttons included, counts as left.
    default: return MouseButton::left;
  }
}

void cancel_pending_menu(GtkTrayRecord& tray) {
  // The timer is removed before the press is freed, so open_pending_menu never runs on a freed
  // event. Both fields end cleared, so a second call does nothing.
  if (tray.menu_timer != 0) g_source_remove(tray.menu_timer);
  tray.menu_timer = 0;
  if (tray.menu_press) gdk_event_free(tray.menu_press);
  tray.menu_press = nullptr;
}

gboolean open_pending_menu(gpointer data) {
  auto* tray = static_cast<GtkTrayRecord*>(data);
  // Cleared first because returning G_SOURCE_REMOVE ends this source, and a later cancel must not
  // remove it again.
  tray->menu_timer = 0;
  // The menu opens from the stored copy of the first press, which is then freed.
  gtk_menu_popup_at_pointer(GTK_MENU(tray->menu), tray->menu_press);
  gdk_event_free(tray->menu_press);
  tray->menu_press = nullptr;
  return G_SOURCE_REMOVE;
}

gboolean on_icon_press(GtkStatusIcon* icon, GdkEventButton* event, gpointer data) {
  auto* tray = static_cast<GtkTrayRecord*>(data);
  TrayIconEvent report;
  // GTK sends a double click as two plain presses followed by a GDK_2BUTTON_PRESS, so the host
  // hears click, click and then double click. A triple press is reported as a click.
  report.kind = event->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::double_click : TrayIconEvent::Kind::click;
  report.tray_id = tray->id;
  report.position = {event->x_root, event->y_root};
  report.button = button_of(event->button);
  GdkRectangle area{};
  // The icon's rectangle is filled in only when GTK can report it. Otherwise those fields keep
  // their defaults.
  if (gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr)) {
    report.rect_origin = {static_cast<double>(area.x), static_cast<double>(area.y)};
    report.rect_size = {static_cast<double>(area.width), static_cast<double>(area.height)};
  }
  // The secondary button opens the menu at once. A primary press opens it
  // only when no second press follows within the double-click time: an
  // open menu would take that press, and the double click would never
  // reach the icon.
  const bool single = event->type == GDK_BUTTON_PRESS;
  const bool opens_now = single && event->button == GDK_BUTTON_SECONDARY;
  bool opens_later = single && event->button == GDK_BUTTON_PRIMARY && tray->menu_on_left_click;
  // A running timer means this primary press came within the double-click time of the last one.
  if (single && event->button == GDK_BUTTON_PRIMARY && tray->menu_timer != 0) {
    // The second press of a double click.
    cancel_pending_menu(*tray);
    opens_later = false;
  }
  // By this point the second press has already cancelled any pending menu, so this call only
  // covers a double press that arrives with a timer still set.
  if (event->type == GDK_2BUTTON_PRESS) cancel_pending_menu(*tray);
  // The handler may run anything; the menu opens from the event it was given.
  tray->impl->host->on_tray_icon_event(report);
  // The cast is valid because GdkEvent is a union that includes GdkEventButton.
  if (opens_now) gtk_menu_popup_at_pointer(GTK_MENU(tray->menu), reinterpret_cast<GdkEvent*>(event));
  if (opens_later) {
    // 400 ms is a fallback in case the setting cannot be read.
    gint double_click_ms = 400;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &double_click_ms, nullptr);
    // GTK owns the event only for this handler, so a copy is kept for the delayed popup.
    // cancel_pending_menu or open_pending_menu frees it.
    tray->menu_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
    // With a 400 ms setting, the menu opens 400 ms after the press unless a second press cancels
    // it first.
    tray->menu_timer = g_timeout_add(static_cast<guint>(double_click_ms), open_pending_menu, tray);
  }
  // TRUE stops GTK from handling the press any further.
  return TRUE;
}

GtkTrayRecord* find_tray(GtkBackend::Impl& impl, const std::string& id) {
  auto it = impl.trays.find(id);
  // Null when no tray has this id.
  return it == impl.trays.end() ? nullptr : it->second.get();
}

}  // namespace

Status GtkBackend::create_tray(const TraySettings& settings) {
  auto tray = std::make_unique<GtkTrayRecord>();
  tray->impl = impl_.get();
  tray->id = settings.id;
  tray->menu_on_left_click = settings.menu_on_left_click;
  tray->menu = gtk_menu_new();
  // The menu has no parent, so its floating reference is sunk and this record holds it.
  g_object_ref_sink(tray->menu);
  for (const auto& entry : settings.menu) {
    if (std::holds_alternative<MenuSeparator>(entry)) {
      // Separators get no record, so only items can be activated or relabelled.
      gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), gtk_separator_menu_item_new());
      continue;
    }
    const auto& spec = std::get<MenuItemSettings>(entry);
    auto item = std::make_unique<GtkMenuItemRecord>();
    item->impl = impl_.get();
    item->tray_id = settings.id;
    item->item_id = spec.id;
    item->widget = gtk_menu_item_new_with_label(spec.text.c_str());
    gtk_widget_set_sensitive(item->widget, spec.enabled);
    // The item's own record is the signal data, so the handler has both ids. Because items holds
    // the records, the pointer outlives this loop.
    g_signal_connect(item->widget, "activate", G_CALLBACK(on_item_activate), item.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), item->widget);
    tray->items.push_back(std::move(item));
  }
  // The menu and all its entries are made visible once, before any popup.
  gtk_widget_show_all(tray->menu);

  GtkStatusIcon* icon = gtk_status_icon_new();
  if (settings.icon) {
    // GTK scales the image to the tray's size.
    if (GdkPixbuf* image = pixbuf_of(*settings.icon)) {
      gtk_status_icon_set_from_pixbuf(icon, image);
      g_object_unref(image);
    }
  }
  gtk_status_icon_set_tooltip_text(icon, settings.tooltip.c_str());
  // The tray record is the press handler's data; it carries the menu and the pending-press state.
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_icon_press), tray.get());
  gtk_status_icon_set_visible(icon, TRUE);
  tray->status_icon = G_OBJECT(icon);
  // Stored under its id, which find_tray uses for every later change.
  impl_->trays[settings.id] = std::move(tray);
  return {};
}

Status GtkBackend::set_tray_tooltip(const std::string& tray_id, const std::string& text) {
  auto* tray = find_tray(*impl_, tray_id);
  if (!tray) return Error("tray icon `" + tray_id + "` not found");
  gtk_status_icon_set_tooltip_text(GTK_STATUS_ICON(tray->status_icon), text.c_str());
  return {};
}

Status GtkBackend::set_menu_item_text(const std::string& tray_id, const std::string& item_id, const std::string& text) {
  auto* tray = find_tray(*impl_, tray_id);
  if (!tray) return Error("tray icon `" + tray_id + "` not found");
  // The search stops at the first item whose id matches.
  for (auto& item : tray->items) {
    if (item->item_id == item_id) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(item->widget), text.c_str());
      return {};
    }
  }
  // Separators are never matched, since they have no record.
  return Error("menu item `" + item_id + "` not found");
}

GtkWidget* GtkBackend::native_tray_menu(const std::string& tray_id) const {
  auto* tray = find_tray(*impl_, tray_id);
  // Null when no tray has this id.
  return tray ? tray->menu : nullptr;
}

}  // namespace quillon::framework

G_GNUC_END_IGNORE_DEPRECATIONS
