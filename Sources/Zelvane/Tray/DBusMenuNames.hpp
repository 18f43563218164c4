#pragma once

// What the tray's com.canonical.dbusmenu and the windows reading it agree on, beside the
// standard: its path, the vendor property and event of the sliders, and the properties the
// windows ask for. Without any toolkit or bus library, for both sides.
#include <string>
#include <vector>

namespace zelvane {

// Where the running copy serves its menu.
inline constexpr const char* dbusMenuPath = "/MenuBar";

// A vendor property carrying a slider's factor (0.3 to 1.0), for the windows.
inline constexpr const char* sliderValueProperty = "x-zelvane-slider-value";
// The vendor event a slider window sends with the new factor as its data.
inline constexpr const char* sliderEvent = "x-zelvane-slider-changed";

// What the windows ask for: the standard properties they show and the vendor ones.
inline std::vector<std::string> windowPropertyNames() {
    return {"type",        "label",        "enabled",          "visible",
            "toggle-type", "toggle-state", "children-display", sliderValueProperty};
}

} // namespace zelvane
