/*
 * Runs a chosen entry's action unless the entry is disabled or has no action.
 */
#include "desktop/tray_kit.hpp"

void menu_callback(tray_menu& item) {
  if (item.disabled || !item.cb) return;
  item.cb(item);
}
