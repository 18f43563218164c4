#pragma once

#include <string>

namespace zelvane {

// What the tray item offers a panel for its icon. Panels differ: GTK and Qt hosts draw a
// symbolic icon in the colour written in its file (dark, and so nearly invisible on a dark
// panel), only some recolour it, and the host cannot be told from the bus. So every host gets
// the full-colour glyph (amber on a dark rim, which reads on dark and on light panels) by name
// in the item's own icon theme, and as pixmaps for hosts that cannot look a name up.
namespace TrayIcon {

// The pixmap sizes sent, in pixels: the usual panel sizes.
inline constexpr int pixmapSizes[] = {16, 22, 24, 32, 48, 64};

// The icon name of a symbol in the item's theme ("sun.max" → "zelvane-sun-max").
std::string name(const std::string& symbol);

// The theme's folder under the resources' "icons" folder (given as IconThemePath), and the
// pixmaps' folder beside it, whose files are "SYMBOL-SIZE.argb".
inline constexpr const char* themeFolder = "theme";
inline constexpr const char* pixmapFolder = "pixmaps";

} // namespace TrayIcon

} // namespace zelvane
