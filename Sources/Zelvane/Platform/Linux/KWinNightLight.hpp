#pragma once

#include "Platform/LookOutput.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane {

// The lines of a KConfig file (such as kwinrc), edited in place: a changed entry replaces its
// own line, a new one goes at the end of its group, and every other line and comment stays
// byte for byte as it was.
class KConfigText {
  public:
    explicit KConfigText(std::string text);

    std::optional<std::string> value(std::string_view group, std::string_view key) const;
    // Sets an entry, or removes it when `value` is absent.
    void set(std::string_view group, std::string_view key, const std::optional<std::string>& value);
    const std::string& text() const { return text_; }

  private:
    struct Line {
        size_t start, end; // the line's bytes, without its newline
    };
    std::vector<Line> lines() const;
    // The lines of the group's entries: from its header (exclusive) to the next header.
    std::optional<std::pair<size_t, size_t>> groupLines(const std::vector<Line>& lines,
                                                        std::string_view group) const;
    std::optional<size_t> entryLine(const std::vector<Line>& lines, std::string_view group,
                                    std::string_view key) const;

    std::string text_;
};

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
    using Values = std::map<std::string, std::optional<std::string>>;
    bool saveUserValues();
    // Writes the entries (absent: removed) and tells KWin which of them changed.
    void apply(const Values& values, const std::set<std::string>& except);

    Interface interface_;
    std::filesystem::path config_, saved_;
    std::optional<Values> userValues_;
    std::map<std::string, std::string> written_;
    std::set<std::string> changedByUser_;
    bool previewing_ = false;
};

} // namespace zelvane
