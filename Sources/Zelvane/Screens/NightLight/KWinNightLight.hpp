#pragma once

#include "LookOutput.hpp"
#include "SavedUserValues.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane {

// KDE Plasma's own night light, driven through KWin's settings: kwinrc `[NightColor]` with
// `Active`, a constant `Mode` and `NightTemperature`, announced with the signal that KConfig
// sends for a notifying write, so that KWin's config watcher reloads them. The preview of tonight
// uses KWin's `preview` and `stopPreview`. The user's own `[NightColor]` values wait in a file
// until they are given back, as for GNOME.
class KWinNightLight : public LookOutput {
  public:
    enum class Interface {
        plasma6,
        plasma5
    }; // org.kde.KWin.NightLight or org.kde.kwin.ColorCorrect
    static constexpr unsigned minimumKelvin = 1000, maximumKelvin = 6500; // what KWin takes

    static const char* path(Interface interface);
    static const char* name(Interface interface);
    // $XDG_CONFIG_HOME/kwinrc.
    static std::filesystem::path defaultConfig();

    // `saved`: the file of the user's own values, in the storage directory. Values left there
    // by an earlier run are given back at once.
    KWinNightLight(Interface interface, std::filesystem::path config, std::filesystem::path saved);

    void write(const Look& look, const std::function<double(DisplayID)>& factor) override;
    void restore() override;
    bool glides() const override { return true; }
    void preview(const Look& look, const std::function<double(DisplayID)>& factor) override;
    void endPreview() override;
    bool takesBrightness() const override { return false; }
    std::string desktop() const override { return "KDE Plasma"; }
    bool leftToDesktop() override;

    // The temperature KWin shows now (kelvin), absent when it cannot be asked.
    static std::optional<unsigned> currentTemperature(Interface interface);

  private:
    using Values = SavedUserValues::Values;
    bool saveUserValues();
    // Writes the entries (absent: removed) and tells KWin which of them changed.
    void apply(const Values& values, const std::set<std::string>& except);

    Interface interface_;
    std::filesystem::path config_;
    SavedUserValues saved_;
    bool previewing_ = false;
};

} // namespace zelvane
