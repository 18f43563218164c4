#pragma once

namespace zelvane {

// The menu of the running copy in a window of this process, read over the session bus from
// its exported menu and sending its choices back, for desktops without a panel that shows
// tray icons. Arguments after "--menu-window": none (the window), "--popup X Y" (the menu as
// a popup at a screen point), "--slider ID" (one brightness slider in a small window),
// "--extension-setup DIRECTORY" (the browser extension's guided setup).
int runMenuWindow(int argc, char** argv);

} // namespace zelvane
