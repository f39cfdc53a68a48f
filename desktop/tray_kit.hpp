#pragma once
// The status-bar menu kit: the records a menu is described with and the one
// interface its backends implement (the desktop indicator, headless, and a
// fake in the tests). The owner describes the menu in a `tray`, shows it with
// tray_update and runs tray_loop on its own thread; a chosen entry comes back
// through menu_callback on that same thread. A factory (tray_factory.hpp)
// picks the backend at start; nothing else knows which one runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct tray_menu {
  std::string text;  // "-" is a separator line
  bool disabled = false;
  bool checked = false;
  std::function<void(tray_menu& item)> cb;  // none: choosing the entry does nothing
  std::intptr_t context = 0;                // the owner's own value
  std::vector<tray_menu> submenu;
};

struct tray {
  std::string icon;  // image file path
  std::vector<tray_menu> menu;
  // A themed icon: its name, found in the icon-theme folder (e.g.
  // "<folder>/hicolor/scalable/status/<name>.svg"). A backend that takes
  // themed icons shows it in place of `icon`; empty: `icon` is shown.
  std::string iconName;
  std::string iconThemeFolder;
};

// Calls the item's action with the item, unless it has none or is disabled.
// Backends call it when an entry is chosen, on the thread running tray_loop.
void menu_callback(tray_menu& item);

class TrayKit {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~TrayKit() = default;

  // Shows the icon and replaces the menu with one built from `t`. The
  // entries refer to the items of `t`, which must stay in place until the
  // next tray_update.
  virtual void tray_update(tray& t) = 0;

  // Handles desktop events on the calling thread, waiting for them, until
  // `deadline` passes (returns 0) or the process is asked to end or
  // tray_exit() was called (returns -1). A backend with no desktop shows
  // nothing and has no events: it waits for the end whatever the deadline.
  virtual int tray_loop(Clock::time_point deadline) = 0;

  // Makes tray_loop return -1 (from an action, on the loop's thread).
  virtual void tray_exit() = 0;
};
