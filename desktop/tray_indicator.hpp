#pragma once
// The tray backend for a Linux desktop: a status-notifier item
// (libayatana-appindicator3) with a GTK menu, run on GLib's main loop.
// Construct it only after gtk_init_check() succeeded, on that same thread.
// It shows a themed icon by name with its theme folder when the tray names
// one (panels recolour "-symbolic" icons), else the icon file. It says once
// whether a panel shows the menu: "Tray menu shown in the status bar." when
// a status-notifier host is on the session bus (at start, or when one comes
// later), otherwise one warning at start.

#include "desktop/tray_kit.hpp"

struct _AppIndicator;
struct _GtkWidget;

class IndicatorTray : public TrayKit {
 public:
  // `endFd` turns readable once the process is asked to end (a signalfd);
  // it is watched, never read, and stays owned by the caller.
  explicit IndicatorTray(int endFd);
  ~IndicatorTray() override;
  IndicatorTray(const IndicatorTray&) = delete;
  IndicatorTray& operator=(const IndicatorTray&) = delete;

  void tray_update(tray& t) override;
  int tray_loop(Clock::time_point deadline) override;
  void tray_exit() override;

  // The end descriptor turned readable (called from the main loop).
  void endRequested();
  // The indicator's connection to a status-notifier watcher changed (called
  // from the main loop).
  void connectionChanged(bool connected);

  // Whether a status-notifier host (a panel showing such items) has
  // registered with the watcher on the session bus.
  static bool statusNotifierHostPresent();

 private:
  void reportShown();

  bool m_shownReported = false;

  _AppIndicator* m_indicator = nullptr;
  unsigned m_endSource = 0;
  bool m_ended = false;
  std::string m_icon;
};
