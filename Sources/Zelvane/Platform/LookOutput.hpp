#pragma once

#include "DisplayDriver.hpp"
#include "Look.hpp"

#include <functional>
#include <optional>
#include <string>

namespace zelvane {

// Where the engine's looks go: the displays' own tables (`Gamma` over a `DisplayDriver`) or a
// desktop's own night light. Main thread only.
class LookOutput {
  public:
    virtual ~LookOutput() = default;

    // Shows a look; `factor` gives each online display's brightness factor (0.3 to 1).
    virtual void write(const Look& look, const std::function<double(DisplayID)>& factor) = 0;
    // Gives back what the screens showed before the first write.
    virtual void restore() = 0;

    // An output that glides to a new value by itself: it is handed targets, never animation
    // frames, and written only when its value really changes.
    virtual bool glides() const { return false; }
    // One step of the preview of tonight, and its end.
    virtual void preview(const Look& look, const std::function<double(DisplayID)>& factor) {
        write(look, factor);
    }
    virtual void endPreview() {}

    // Whether the per-display brightness factors take effect.
    virtual bool takesBrightness() const { return true; }
    // The desktop that tints the screens, such as "GNOME"; empty for the displays' tables.
    virtual std::string desktop() const { return {}; }
    // True once the user changed the desktop's night light in its own settings: the output
    // has stopped writing and leaves the night light to the desktop.
    virtual bool leftToDesktop() { return false; }
    // The user asks Zelvane to drive the desktop's night light again after leaving it.
    virtual void takeBack() {}
    // False where the desktop says its night light cannot tint these screens.
    virtual bool canTint() const { return true; }
    // While the desktop's own pause holds (GNOME's "disable until tomorrow", Plasma's suspend):
    // how long, as "until tomorrow"; absent otherwise.
    virtual std::optional<std::string> desktopPause() const { return std::nullopt; }

    // True where what was written stays on the screens until the next write, whoever else
    // runs: no forced rewrite can change anything there.
    virtual bool holdsWrites() const { return false; }
    // Before each forced rewrite (every 30 seconds): looks at what the screens show now.
    virtual void checkBeforeRewrite() {}
    // True while another program is seen writing the same screens.
    virtual bool anotherWriter() const { return false; }
};

} // namespace zelvane
