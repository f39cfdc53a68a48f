#pragma once
// The tray menu's contents without a desktop: the items at each phase, the
// switch after the initial phase, and what each action hands the desktop
// opener. Each item carries its TrayAction in `context`; the handler binds
// the actions.

#include <optional>
#include <string>
#include <vector>

#include "core/configuration.hpp"
#include "desktop/tray_kit.hpp"

enum class TrayAction : std::intptr_t {
  none = 0,
  openWebApp,
  openExamples,
  openDocumentation,
  openConfiguration,
  updateSDK,
  openFirmwareUpdateWebPage,
  exit,
};

namespace traymenu {

inline constexpr const char* kIconPath = "../res/tray_iconTemplate.png";
// The status icon panels show: a "-symbolic" icon in an icon-theme folder of
// the run tree, which a panel recolours to fit its theme (a black picture on
// a dark panel would be nearly invisible, and no Linux panel tints the
// template image above).
inline constexpr const char* kIconThemeFolder = "../res/icons";
inline constexpr const char* kIconName = "belvantor-sdk-symbolic";
inline constexpr const char* kInitializingText = "Web server is initializing...";
// The maker's SDK download page.
inline constexpr const char* kDownloadHost = "www.belvantor.com";

// The menu as first shown: the web-app items disabled until the web-app
// server has had its time to start.
std::vector<tray_menu> initialMenu();

// After the initial phase: the three web-app items get their final texts and
// are enabled. Other items are left as they are.
void finishInitialPhase(std::vector<tray_menu>& menu);

TrayAction actionOf(const tray_menu& item);

// The ports the addresses are made of.
struct Ports {
  std::string web;     // "webserver" "port"
  std::string http;    // "httpserver" "port"
  std::string vision;  // "httpserver" "vision_port"
};
Ports portsOf(const Configuration::WebServerConfiguration& web, const Configuration::HttpServerConfiguration& http);

// What the desktop opener gets for an action: one whole argument of its
// argument list, never quoted (nothing passes through a shell). Empty for
// none and exit.
std::string openerArgument(TrayAction action, const Ports& ports);

}  // namespace traymenu
