#pragma once
// The status-bar menu: built from the configuration's ports, shown through a
// TrayKit backend and run on the calling (main) thread. The web-app items
// stay disabled for the initial phase; then the web app opens once in the
// browser and they are enabled. The actions hand the desktop opener one
// argument each; "Quit" ends the process.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/configuration.hpp"
#include "desktop/system_tray_handler_menu.hpp"
#include "desktop/tray_kit.hpp"
#include "desktop/web_app_launcher.hpp"

struct SystemTrayOptions {
  std::chrono::milliseconds initialPhase{10000};
  std::shared_ptr<DesktopOpener> opener;  // null: xdg-open
  // Ends the process with the status; null: flush the log and leave at once.
  std::function<void(int status)> end;
};

class SystemTrayHandler {
 public:
  // Reads the configuration at once (loadConfig); throws what it throws.
  SystemTrayHandler(std::string configEndpoint, TrayKit& kit, SystemTrayOptions options = {});

  SystemTrayHandler(const SystemTrayHandler&) = delete;
  SystemTrayHandler& operator=(const SystemTrayHandler&) = delete;

  // Asks the configuration service for "server" and keeps "webserver" and
  // "httpserver"; a missing object or key throws.
  void loadConfig();

  // Shows the menu and handles its events on this thread. Returns only when
  // the process is asked to end by a signal (or, in tests, when the end
  // function returns).
  void run();

  void openWebApp(tray_menu& item);
  void openExamples(tray_menu& item);
  void openDocumentation(tray_menu& item);
  void openConfiguration(tray_menu& item);
  void updateSDK(tray_menu& item);
  void openFirmwareUpdateWebPage(tray_menu& item);
  void exit(tray_menu& item);

 private:
  void perform(TrayAction action);
  void bindActions(std::vector<tray_menu>& menu);

  std::string m_configEndpoint;
  TrayKit& m_kit;
  SystemTrayOptions m_options;
  Configuration::WebServerConfiguration m_webServerConfig;
  Configuration::HttpServerConfiguration m_httpServerConfig;
  tray m_tray;
  bool m_ending = false;
};
