/*
 * Runs the desktop tray as a status-notifier indicator on GLib's default main context. tray_update
 * creates the indicator on first use and rebuilds the GTK menu from the tray's items on every
 * call, wiring leaf entries back to menu_callback by pointer. tray_loop iterates the main context
 * until one of three things happens: its deadline timer fires, the end descriptor's watch calls
 * endRequested, or tray_exit sets the ended flag. Session-bus queries decide when to log that a
 * panel shows the menu: once at start, and again on connection changes.
 */
#include "desktop/tray_indicator.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <limits.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>

namespace {

constexpr const char* kIndicatorId = "belvantor-sdk";

// The indicator takes an icon by absolute path (or by theme name).
std::string absolutePath(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath fails for a missing file, and the path is then passed on as given.
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

void onActivate(GtkMenuItem*, gpointer item) { menu_callback(*static_cast<tray_menu*>(item)); }

GtkWidget* buildMenu(std::vector<tray_menu>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (auto& item : items) {
    GtkWidget* entry = nullptr;
    if (item.text == "-") {
      entry = gtk_separator_menu_item_new();
    } else {
      if (item.checked) {
        entry = gtk_check_menu_item_new_with_label(item.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), TRUE);
      } else {
        entry = gtk_menu_item_new_with_label(item.text.c_str());
      }
      gtk_widget_set_sensitive(entry, !item.disabled);
      if (!item.submenu.empty()) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), buildMenu(item.submenu));
      } else {
        // Only leaf entries get the handler. It holds the address of the item inside the vector,
        // so that vector must not grow, shrink or move until the next update.
        g_signal_connect(entry, "activate", G_CALLBACK(onActivate), &item);
      }
    }
    gtk_widget_show(entry);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  return menu;
}

gboolean onEndReadable(gint, GIOCondition, gpointer self) {
  static_cast<IndicatorTray*>(self)->endRequested();
  return G_SOURCE_REMOVE;  // the descriptor stays readable for its owner
}

void onConnectionChanged(AppIndicator*, gboolean connected, gpointer self) {
  static_cast<IndicatorTray*>(self)->connectionChanged(connected != FALSE);
}

gboolean onDeadline(gpointer due) {
  *static_cast<bool*>(due) = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

IndicatorTray::IndicatorTray(int endFd) {
  if (endFd >= 0) {
    // A negative descriptor means no end watch; tray_loop then ends only through tray_exit or its
    // deadline.
    m_endSource = g_unix_fd_add(endFd, G_IO_IN, onEndReadable, this);
  }
  if (statusNotifierHostPresent()) {
    reportShown();
  } else {
    spdlog::warn("No panel shows the tray menu: there is no status-notifier host on the session bus. Ctrl-C or "
                 "SIGTERM stop the program.");
  }
}

bool IndicatorTray::statusNotifierHostPresent() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // A property read from a watcher that is not there fails at once.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The property arrives wrapped in a variant, and anything but a true boolean counts as no host.
  const bool present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return present;
}

void IndicatorTray::reportShown() {
  if (m_shownReported) return;
  m_shownReported = true;
  spdlog::info("Tray menu shown in the status bar.");
}

void IndicatorTray::connectionChanged(bool connected) {
  // A panel that starts after the program: the item registers then.
  if (connected && !m_shownReported && statusNotifierHostPresent()) reportShown();
}

IndicatorTray::~IndicatorTray() {
  if (m_endSource != 0) g_source_remove(m_endSource);
  if (m_indicator) g_object_unref(m_indicator);
}

void IndicatorTray::endRequested() {
  m_ended = true;
  // The source removed itself by returning G_SOURCE_REMOVE, so its id is cleared to keep the
  // destructor from removing it a second time.
  m_endSource = 0;
}

void IndicatorTray::tray_update(tray& t) {
  // A themed icon by name, from its folder; else the file by absolute path.
  const bool themed = !t.iconName.empty() && !t.iconThemeFolder.empty();
  // Example: with both iconName and iconThemeFolder set, the name is used and the folder is
  // resolved to an absolute path. If either one is empty, the icon file's absolute path is used
  // instead.
  const std::string icon = themed ? t.iconName : absolutePath(t.icon);
  const std::string folder = themed ? absolutePath(t.iconThemeFolder) : std::string();
  if (!m_indicator) {
    m_indicator = app_indicator_new(kIndicatorId, icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (themed) app_indicator_set_icon_theme_path(m_indicator, folder.c_str());
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_title(m_indicator, "belvantor SDK");
    g_signal_connect(m_indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(onConnectionChanged), this);
  } else if (icon != m_icon) {
    if (themed) app_indicator_set_icon_theme_path(m_indicator, folder.c_str());
    app_indicator_set_icon_full(m_indicator, icon.c_str(), "belvantor SDK");
  }
  m_icon = icon;
  // The indicator takes its own reference and drops the previous menu.
  app_indicator_set_menu(m_indicator, GTK_MENU(buildMenu(t.menu)));
}

int IndicatorTray::tray_loop(Clock::time_point deadline) {
  bool due = false;
  guint timer = 0;
  if (deadline != Clock::time_point::max()) {
    // The time left is rounded up to whole milliseconds and clamped. A past deadline gives 0,
    // which fires on the next iteration; 1.2 ms left gives 2.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    timer = g_timeout_add(static_cast<guint>(std::clamp<long long>(left, 0, G_MAXUINT)), onDeadline, &due);
  }
  while (!due && !m_ended) g_main_context_iteration(nullptr, TRUE);
  // A timer that fired has already removed itself. Only a pending one is removed here, because it
  // points at the local due flag.
  if (timer != 0 && !due) g_source_remove(timer);
  return m_ended ? -1 : 0;
}

void IndicatorTray::tray_exit() {
  m_ended = true;
  // Wakes a blocking iteration so that the loop checks m_ended again.
  g_main_context_wakeup(nullptr);
}
