#pragma once

#include "KConfigText.hpp"
#include "NightLightOutput.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zelvane {

// KDE Plasma's own night light, driven through KWin's settings: kwinrc `[NightColor]` with
// `Active`, a constant `Mode` and `NightTemperature` at night and `Active` false by day and
// while paused, announced with the signal that KConfig sends for a notifying write, so that
// KWin's config watcher reloads them. The preview of tonight uses KWin's `preview` and
// `stopPreview`. kwinrc is the user's: it is edited only when read whole, and every byte we
// did not write stays as it was, the group or the file we had to add included.
class KWinNightLight : public NightLightOutput {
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

    // `saved`: the file of the user's own values, in the storage directory.
    KWinNightLight(Interface interface, std::filesystem::path config, std::filesystem::path saved);

    void preview(const Look& look, const std::function<double(DisplayID)>& factor) override;
    void endPreview() override;
    std::string desktop() const override { return "KDE Plasma"; }
    std::optional<std::string> desktopPause() const override;
    void refresh() override;
    bool canTint() const override { return available_; }

    // What KWin says of its night light on the session bus.
    struct Shown {
        std::optional<unsigned> kelvin, target; // on the screens now, and where it is going
        bool inhibited = false;                 // suspended in Plasma
        bool available = true;
    };
    static Shown shown(Interface interface);

  private:
    bool reachable() const override { return true; }
    bool readCurrent() override;
    std::optional<Values> userValues() override;
    std::optional<std::string> current(const std::string& key) override;
    Values lookValues(const Look& look) override;
    bool apply(const Values& values, const std::set<std::string>& except,
               bool announceAll) override;
    void announce(const std::vector<std::string>& changed);

    Interface interface_;
    std::filesystem::path config_;
    std::optional<KConfigText> read_; // kwinrc as last read whole
    bool previewing_ = false;
    bool inhibited_ = false;
    bool available_ = true;
};

} // namespace zelvane
