#pragma once

#include "NightLightOutput.hpp"

#include <filesystem>
#include <optional>
#include <string>

struct _GSettings;

namespace zelvane {

// GNOME's own night light, driven through its settings (GSettings, schema
// org.gnome.settings-daemon.plugins.color): at night enabled, with a manual schedule that
// covers the whole day (so the desktop applies the value at once) and the temperature; by
// day and while paused switched off, so that GNOME's indicator is right. The desktop glides
// changes itself. The colour plugin's own pause ("disable until tomorrow") is read from it.
class GnomeNightLight : public NightLightOutput {
  public:
    static constexpr const char* schema = "org.gnome.settings-daemon.plugins.color";
    static constexpr unsigned minimumKelvin = 1000, maximumKelvin = 10000; // what gsd takes

    // Whether the settings schema is installed (GSettings aborts on an unknown one).
    static bool available();

    // `saved`: the file of the user's own values, in the storage directory.
    explicit GnomeNightLight(std::filesystem::path saved);
    ~GnomeNightLight() override;
    GnomeNightLight(const GnomeNightLight&) = delete;
    GnomeNightLight& operator=(const GnomeNightLight&) = delete;

    std::string desktop() const override { return "GNOME"; }
    std::optional<std::string> desktopPause() const override;
    void refresh() override;
    bool canTint() const override { return supported_; }

    // What the colour plugin says of itself on the session bus.
    struct Shown {
        std::optional<unsigned> kelvin; // the temperature on the screens now
        bool disabledUntilTomorrow = false;
        bool supported = true; // false where it cannot tint (NightLightSupported)
    };
    static Shown shown();
    // The temperature the settings ask for (kelvin), absent when the night light is off.
    static std::optional<unsigned> settingsTemperature();
    // Values written to the settings store by this object, for tests.
    int writes() const { return writes_; }

  private:
    bool reachable() const override { return settings_ != nullptr; }
    std::optional<Values> userValues() override;
    std::optional<std::string> current(const std::string& key) override;
    bool showsUserValue(const std::string& key, const std::optional<std::string>& value) override;
    Values lookValues(const Look& look) override;
    bool apply(const Values& values, const std::set<std::string>& except,
               bool announceAll) override;
    // GVariant's text of a value as the key's type prints it.
    std::string canonical(const char* key, const std::string& text) const;

    _GSettings* settings_ = nullptr;
    int writes_ = 0;
    bool disabledUntilTomorrow_ = false;
    bool supported_ = true;
};

} // namespace zelvane
