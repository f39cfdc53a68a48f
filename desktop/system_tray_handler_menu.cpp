/*
 * Builds the tray menu's items and works out what each action opens, with no desktop involved.
 * Each item stores its TrayAction in the generic context field, and actionOf recovers it from
 * there. finishInitialPhase finds the three server-dependent items by that action rather than by
 * position or text. openerArgument maps an action and the configured ports to the opener's single
 * argument.
 */
#include "desktop/system_tray_handler_menu.hpp"

#include "core/configuration.hpp"
#include "core/version.hpp"

namespace traymenu {

namespace {

// Enabled is inverted into the record's disabled flag, and the action is cast to intptr_t so that
// actionOf can cast it back unchanged.
tray_menu item(std::string text, bool enabled, TrayAction action = TrayAction::none) {
  tray_menu m;
  m.text = std::move(text);
  m.disabled = !enabled;
  m.context = static_cast<std::intptr_t>(action);
  return m;
}

// A separator is an enabled item with the text "-" and the action none, so it never matches a case
// in the action switches.
tray_menu separator() { return item("-", true); }

std::string local(const std::string& port, const char* path) { return "http://127.0.0.1:" + port + path; }

}  // namespace

std::vector<tray_menu> initialMenu() {
  tray_menu utilities = item("Utilities", true);
  utilities.submenu = {
      item("SDK Version Update", true, TrayAction::updateSDK),
      item(kInitializingText, false, TrayAction::openFirmwareUpdateWebPage),
  };
  return {
      item(std::string("belvantor SDK ") + version::kMajor + "." + version::kMinor + "." + version::kPatch, false),
      item(kInitializingText, false, TrayAction::openWebApp),
      item("Examples", true, TrayAction::openExamples),
      item(kInitializingText, false, TrayAction::openDocumentation),
      item("Configuration", true, TrayAction::openConfiguration),
      separator(),
      std::move(utilities),
      separator(),
      item("Quit", true, TrayAction::exit),
  };
}

// Recurses into submenus first, so the firmware-update item inside Utilities is switched too.
// Calling it again just sets the same texts once more.
void finishInitialPhase(std::vector<tray_menu>& menu) {
  for (auto& m : menu) {
    finishInitialPhase(m.submenu);
    const char* text = nullptr;
    switch (actionOf(m)) {
      case TrayAction::openWebApp: text = "belvantor Web App"; break;
      case TrayAction::openDocumentation: text = "Documentation"; break;
      case TrayAction::openFirmwareUpdateWebPage: text = "Link Firmware Update"; break;
      default: break;
    }
    if (text) {
      m.text = text;
      m.disabled = false;
    }
  }
}

TrayAction actionOf(const tray_menu& item) { return static_cast<TrayAction>(item.context); }

Ports portsOf(const Configuration::WebServerConfiguration& web, const Configuration::HttpServerConfiguration& http) {
  return {web.port, http.port, http.vision_port};
}

std::string openerArgument(TrayAction action, const Ports& ports) {
  switch (action) {
    case TrayAction::openWebApp: return Configuration::webAppUrl(ports.web, ports.http, ports.vision);
    case TrayAction::openExamples: return "../examples/";
    case TrayAction::openDocumentation: return local(ports.web, "/docs/index.html");
    case TrayAction::openFirmwareUpdateWebPage: return local(ports.web, "/firmware-update");
    // The desktop's default application for a text file is its text editor.
    case TrayAction::openConfiguration: return "../cfg/config.ini";
    case TrayAction::updateSDK:
      return std::string("https://") + kDownloadHost + "/pages/download-sdk?current_version=" + version::kText;
    case TrayAction::none:
    case TrayAction::exit: break;
  }
  return {};
}

}  // namespace traymenu
