#pragma once

#include "Look.hpp"
#include "Platform/AppearanceDriver.hpp"
#include "Platform/DisplayDriver.hpp"
#include "Platform/KeyboardClient.hpp"
#include "Platform/LookOutput.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace zelvane {

// Writes looks into the displays' colour tables: each display's own table (its base),
// multiplied per channel. The base is what the display shows when it is first met (a
// calibration that a colour manager loaded stays), or the linear ramp where that is unusable.
class Gamma : public LookOutput {
  public:
    using Table = GammaTables;

    // Reads every online display's current tables as its base.
    explicit Gamma(DisplayDriver& driver);

    // Channel factors 0 to 1, times `extra` of each display (its brightness factor).
    void apply(RGB factors, const std::function<double(DisplayID)>& extra);
    // Writes every online display's base back.
    void restore() override;

    // The look's channel factors, each display's times its brightness factor.
    void write(const Look& look, const std::function<double(DisplayID)>& factor) override {
        apply(look.channels(), factor);
    }
    // A display whose tables became usable or unusable since its base was read (a compositor
    // that refused it, then let it go) is read afresh at the next `apply`.
    void recheck(DisplayID display);

    const std::map<DisplayID, Table>& bases() const { return bases_; }
    const std::set<DisplayID>& unsupported() const { return unsupported_; }

    static std::vector<DisplayID> onlineDisplays(DisplayDriver& driver);
    static std::string name(DisplayDriver& driver, DisplayID of);
    // The key of the display's brightness in the settings.
    static std::string uuid(DisplayDriver& driver, DisplayID of);
    // The last entries of the display's current tables.
    static std::optional<RGB> currentTop(DisplayDriver& driver, DisplayID of);

    // The identity ramp of `size` entries, 0 to 1.
    static Table linear(std::size_t size);
    // Three tables of one length, at least 2, each non-decreasing and not all zero.
    static bool usableAsBase(const Table& tables);

  private:
    // Reads the bases of the online displays that are new to the writer.
    void readBases();
    bool knows(DisplayID display) const {
        return bases_.count(display) || unsupported_.count(display);
    }

    DisplayDriver& driver_;
    std::map<DisplayID, Table> bases_;
    std::set<DisplayID> unsupported_;
};

// The keyboard backlight: usable only with a client that reports a keyboard; every operation
// is a silent no-op otherwise, or when its method is missing.
class KeyboardBacklight {
  public:
    explicit KeyboardBacklight(KeyboardClient* client);

    KeyboardClient* client() const { return client_; }
    std::optional<std::uint64_t> keyboard() const { return keyboard_; }
    bool usable() const { return client_ && keyboard_; }

    std::optional<bool> isAuto() const;
    std::optional<float> brightness() const;
    bool setBrightness(float level);
    void setAuto(bool enabled);

  private:
    KeyboardClient* client_;
    std::optional<std::uint64_t> keyboard_;
};

// The system appearance: the platform's direct functions when present, else the stored
// preference and the scripted fallback. The functions are looked up once.
class DarkMode {
  public:
    explicit DarkMode(AppearanceDriver& driver) : driver_(driver) {}

    bool isOn();
    void set(bool dark);

  private:
    const AppearanceDriver::Functions& functions();

    AppearanceDriver& driver_;
    std::optional<AppearanceDriver::Functions> functions_;
};

} // namespace zelvane
