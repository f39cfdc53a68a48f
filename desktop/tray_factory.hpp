#pragma once
// Picks the tray backend once, at start: the desktop indicator when a display
// can be opened, headless otherwise. Call it on the thread that will run
// tray_loop (the main thread).

#include <memory>

#include "desktop/tray_kit.hpp"

// `endFd` turns readable once the process is asked to end; see the backends.
std::unique_ptr<TrayKit> makeTrayKit(int endFd);
