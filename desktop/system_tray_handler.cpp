/*
 * Runs the status-bar menu. The constructor fills in a default opener and end function and reads
 * the server configuration. run binds each menu item to an action and drives the TrayKit loop in
 * two phases. Each open action goes through perform, which hands the opener one argument built
 * from the configured ports. The exit item sets m_ending, calls the end function and asks the kit
 * to exit, which stops run.
 */
#include "desktop/system_tray_handler.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>

#include "bus/bus.hpp"
#include "core/process.hpp"

SystemTrayHandler::SystemTrayHandler(std::string configEndpoint, TrayKit& kit, SystemTrayOptions options)
    : m_configEndpoint(std::move(configEndpoint)), m_kit(kit), m_options(std::move(options)) {
  // Null options are filled here so perform and exit call opener and end without checks.
  if (!m_options.opener) m_options.opener = std::make_shared<XdgOpener>();
  if (!m_options.end) m_options.end = [](int status) { process::flushAndExit(status); };
  loadConfig();
}

void SystemTrayHandler::loadConfig() {
  const nlohmann::json server = bus::requestConfiguration(m_configEndpoint, "server");
  // A missing section reads as null: its reader names it.
  const auto section = [&server](const char* name) {
    return server.is_object() && server.contains(name) ? server.at(name) : nlohmann::json();
  };
  m_webServerConfig = section("webserver").get<Configuration::WebServerConfiguration>();
  m_httpServerConfig = section("httpserver").get<Configuration::HttpServerConfiguration>();
}

void SystemTrayHandler::bindActions(std::vector<tray_menu>& menu) {
  for (auto& item : menu) {
    // Submenus are bound first, so nested items get callbacks too; items whose action is none keep
    // the callback they had.
    bindActions(item.submenu);
    const TrayAction action = traymenu::actionOf(item);
    if (action == TrayAction::none) continue;
    item.cb = [this, action](tray_menu& chosen) {
      switch (action) {
        case TrayAction::openWebApp: openWebApp(chosen); break;
        case TrayAction::openExamples: openExamples(chosen); break;
        case TrayAction::openDocumentation: openDocumentation(chosen); break;
        case TrayAction::openConfiguration: openConfiguration(chosen); break;
        case TrayAction::updateSDK: updateSDK(chosen); break;
        case TrayAction::openFirmwareUpdateWebPage: openFirmwareUpdateWebPage(chosen); break;
        case TrayAction::exit: exit(chosen); break;
        case TrayAction::none: break;
      }
    };
  }
}

void SystemTrayHandler::run() {
  m_tray.icon = traymenu::kIconPath;
  m_tray.iconName = traymenu::kIconName;
  m_tray.iconThemeFolder = traymenu::kIconThemeFolder;
  m_tray.menu = traymenu::initialMenu();
  bindActions(m_tray.menu);
  // A status-bar menu needs no bringing to the front on this desktop; the
  // panel recolours the symbolic icon (there are no tinted template images).
  m_kit.tray_update(m_tray);

  // The initial phase: the menu works while the web-app server starts.
  const auto deadline = TrayKit::Clock::now() + m_options.initialPhase;
  // Each tray_loop call waits at most until the deadline; a negative return or a chosen Quit ends
  // run before the web app opens.
  while (TrayKit::Clock::now() < deadline) {
    if (m_kit.tray_loop(deadline) < 0 || m_ending) return;
  }

  // An empty item stands in for a menu choice; openWebApp ignores it.
  tray_menu none;
  openWebApp(none);
  traymenu::finishInitialPhase(m_tray.menu);
  m_kit.tray_update(m_tray);

  // The maximum time point lets tray_loop wait without limit; m_ending is checked before each
  // wait, so a Quit handled in the previous call ends the loop.
  while (!m_ending && m_kit.tray_loop(TrayKit::Clock::time_point::max()) >= 0) {
  }
}

void SystemTrayHandler::perform(TrayAction action) {
  // An empty argument means the action opens nothing.
  const auto arg = traymenu::openerArgument(action, traymenu::portsOf(m_webServerConfig, m_httpServerConfig));
  // The opener's outcome is not examined: a missing folder or a web app not
  // yet listening leaves the menu as it is.
  if (!arg.empty()) m_options.opener->open(arg);
}

void SystemTrayHandler::openWebApp(tray_menu&) { perform(TrayAction::openWebApp); }
void SystemTrayHandler::openExamples(tray_menu&) { perform(TrayAction::openExamples); }
void SystemTrayHandler::openDocumentation(tray_menu&) { perform(TrayAction::openDocumentation); }
void SystemTrayHandler::openConfiguration(tray_menu&) { perform(TrayAction::openConfiguration); }
void SystemTrayHandler::updateSDK(tray_menu&) { perform(TrayAction::updateSDK); }
void SystemTrayHandler::openFirmwareUpdateWebPage(tray_menu&) { perform(TrayAction::openFirmwareUpdateWebPage); }

void SystemTrayHandler::exit(tray_menu&) {
  spdlog::info("Quit chosen, exiting.");
  // Set before end, so that if end returns, run's loop stops after tray_exit.
  m_ending = true;
  m_options.end(EXIT_SUCCESS);
  m_kit.tray_exit();
}
