#pragma once

#include "LookOutput.hpp"
#include "SavedUserValues.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

struct _GSettings;

namespace zelvane {

// GNOME's own night light, driven through its settings (GSettings, schema
// org.gnome.settings-daemon.plugins.color): enabled, a manual schedule that covers the whole day
// so the desktop applies the value at once, and the temperature. The desktop glides changes
// itself. The user's own values of those keys wait in a file until they are given back, so a
// run that ended without doing so is undone by the next start. A key the user changes while we
// write means the user wants the desktop's night light: we stop writing and leave that key.
class GnomeNightLight : public LookOutput {
  public:
    static constexpr const char* schema = "org.gnome.settings-daemon.plugins.color";
    static constexpr unsigned minimumKelvin = 1000, maximumKelvin = 10000; // what gsd takes

    // Whether the settings schema is installed (GSettings aborts on an unknown one).
    static bool available();

    // `saved`: the file of the user's own values, in the storage directory. Values left there
    // by an earlier run are given back at once.
    explicit GnomeNightLight(std::filesystem::path saved);
    ~GnomeNightLight() override;
    GnomeNightLight(const GnomeNightLight&) = delete;
    GnomeNightLight& operator=(const GnomeNightLight&) = delete;

    void write(const Look& look, const std::function<double(DisplayID)>& factor) override;
    void restore() override;
    bool glides() const override { return true; }
    bool takesBrightness() const override { return false; }
    std::string desktop() const override { return "GNOME"; }
    bool leftToDesktop() override;

    // The temperature the night light is set to (kelvin), absent when it is off.
    static std::optional<unsigned> currentTemperature();
    // Values written to the settings store by this object, for tests.
    int writes() const { return writes_; }

  private:
    using UserValues = SavedUserValues::Values;
    bool saveUserValues();
    void giveBack(const UserValues& values, const std::set<std::string>& except);
    void set(const char* key, const std::string& value);
    std::optional<std::string> current(const char* key) const;

    SavedUserValues saved_;
    _GSettings* settings_ = nullptr;
    int writes_ = 0;
};

} // namespace zelvane
