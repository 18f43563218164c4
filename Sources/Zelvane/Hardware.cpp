/*
 * Drives the displays' colour tables, the keyboard backlight and the system's dark mode through
 * the platform drivers. Gamma files each display it meets under bases_ or unsupported_, and apply
 * scales the stored bases, not the tables last written, so factors do not pile up from one call to
 * the next. KeyboardBacklight picks its keyboard once, when built, while DarkMode looks up its
 * functions at first use.
 */
#include "Hardware.hpp"

#include <algorithm>

namespace zelvane {

Gamma::Gamma(DisplayDriver& driver) : driver_(driver) {
    // Undo anything written before, by this program or another, so the bases are the
    // displays' own tables.
    driver_.restoreDefaults();
    readBases();
}

void Gamma::readBases() {
    for (DisplayID display : onlineDisplays(driver_)) {
        std::uint32_t capacity = driver_.gammaCapacity(display);
        auto tables = capacity ? driver_.readTables(display, capacity) : std::nullopt;
        if (!tables || tables->r.size() < 2 || tables->g.size() != tables->r.size() ||
            tables->b.size() != tables->r.size()) {
            // Remembering the refusal makes the display known; otherwise each `apply` would
            // restore and re-read all the tables because of it.
            unsupported_.insert(display);
            continue;
        }
        // A driver may return more entries than the capacity: 1024 entries with a capacity of 256
        // are cut to 256. The count never exceeds the list, so nothing is padded.
        size_t count = std::min<size_t>(tables->r.size(), capacity);
        auto cut = [count](std::vector<float>& list) { list.resize(count); };
        cut(tables->r), cut(tables->g), cut(tables->b);
        bases_[display] = std::move(*tables);
    }
}

void Gamma::apply(RGB factors, const std::function<double(DisplayID)>& extra) {
    std::vector<DisplayID> displays = onlineDisplays(driver_);
    if (displays.empty()) return;
    if (std::any_of(displays.begin(), displays.end(), [&](DisplayID d) { return !knows(d); })) {
        // A newly connected display: re-read every base from freshly restored tables.
        driver_.restoreDefaults();
        // All bases go, not just the new display's. Without the restore before this, a display
        // dimmed to 0.8 would be read as its own base and come out at 0.64.
        bases_.clear();
        unsupported_.clear();
        readBases();
    }
    // One buffer serves all the displays in turn; `scale` resizes it to the length of each base.
    GammaTables tables;
    for (DisplayID display : displays) {
        auto base = bases_.find(display);
        if (base == bases_.end()) continue;
        double f = extra(display);
        auto scale = [](const std::vector<float>& from, std::vector<float>& to, float factor) {
            to.resize(from.size());
            std::transform(from.begin(), from.end(), to.begin(),
                           [factor](float entry) { return entry * factor; });
        };
        // A base entry of 0.5 with a channel factor of 0.8 and a display factor of 0.5 is written
        // as 0.2.
        scale(base->second.r, tables.r, float(factors.r * f));
        scale(base->second.g, tables.g, float(factors.g * f));
        scale(base->second.b, tables.b, float(factors.b * f));
        driver_.writeTables(display, tables);
    }
}

// The bases stay in memory, so a later `apply` scales the same tables again.
void Gamma::restore() {
    driver_.restoreDefaults();
}

void Gamma::recheck(DisplayID display) {
    if (!knows(display)) return;
    bool usable = driver_.gammaCapacity(display) >= 2;
    // Nothing happens while the record still agrees with the driver. Otherwise the display is
    // forgotten, and `apply` takes it for a newly connected one.
    if (usable == (bases_.count(display) > 0)) return;
    bases_.erase(display);
    unsupported_.erase(display);
}

std::vector<DisplayID> Gamma::onlineDisplays(DisplayDriver& driver) {
    return driver.onlineDisplays();
}

std::string Gamma::name(DisplayDriver& driver, DisplayID of) {
    if (auto name = driver.name(of)) return *name;
    if (driver.isBuiltin(of)) return "Built-in display";
    return "Display " + std::to_string(of);
}

// Engine::displayFactor finds the saved brightness under this key, so a different form of the
// substitute would lose touch with values already stored.
std::string Gamma::uuid(DisplayDriver& driver, DisplayID of) {
    if (auto uuid = driver.uuid(of)) return *uuid;
    return "display-" + std::to_string(of);
}

std::optional<RGB> Gamma::currentTop(DisplayDriver& driver, DisplayID of) {
    std::uint32_t capacity = driver.gammaCapacity(of);
    if (!capacity) return std::nullopt;
    auto tables = driver.readTables(of, capacity);
    if (!tables || tables->r.empty() || tables->g.size() != tables->r.size() ||
        tables->b.size() != tables->r.size())
        return std::nullopt;
    // The last entry is the brightest step of a rising table: over a linear base it equals the
    // factors last applied.
    return RGB{tables->r.back(), tables->g.back(), tables->b.back()};
}

KeyboardBacklight::KeyboardBacklight(KeyboardClient* client) : client_(client) {
    if (!client_) return;
    auto ids = client_->keyboardIDs();
    if (ids && !ids->empty()) keyboard_ = ids->front(); // further keyboards are ignored
}

std::optional<bool> KeyboardBacklight::isAuto() const {
    return usable() ? client_->isAutoBrightnessEnabled(*keyboard_) : std::nullopt;
}

std::optional<float> KeyboardBacklight::brightness() const {
    return usable() ? client_->brightness(*keyboard_) : std::nullopt;
}

bool KeyboardBacklight::setBrightness(float level) {
    // A missing answer from the client counts as a failure.
    return usable() && client_->setBrightness(level, *keyboard_).value_or(false);
}

void KeyboardBacklight::setAuto(bool enabled) {
    if (usable()) client_->enableAutoBrightness(enabled, *keyboard_);
}

const AppearanceDriver::Functions& DarkMode::functions() {
    if (!functions_) functions_ = driver_.lookUpFunctions();
    return *functions_;
}

bool DarkMode::isOn() {
    // Reading and switching choose their route separately, since one function may be present
    // without the other.
    if (auto& isDark = functions().isDark) return isDark();
    return driver_.preferenceSaysDark();
}

void DarkMode::set(bool dark) {
    if (auto& setDark = functions().setDark) return setDark(dark);
    driver_.runFallback(dark);
}

} // namespace zelvane
