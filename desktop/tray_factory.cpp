#include "desktop/tray_factory.hpp"

#include <gtk/gtk.h>
#include <spdlog/spdlog.h>

#include "desktop/tray_headless.hpp"
#include "desktop/tray_indicator.hpp"

std::unique_ptr<TrayKit> makeTrayKit(int endFd) {
  // GTK would switch the whole process to the user's locale, under threads
  // that already read and write numbers with a decimal point.
  gtk_disable_setlocale();
  // The indicator says whether a panel shows its menu.
  if (gtk_init_check(nullptr, nullptr)) return std::make_unique<IndicatorTray>(endFd);
  spdlog::info("No display: running without a tray menu.");
  return std::make_unique<HeadlessTray>(endFd);
}
