/*
 * Tints displays by scaling each one's untinted gamma tables, its base, and writing the result
 * through the driver. readBases() collects the bases, apply() scales them, and restore() writes
 * them back. Each write leaves a fingerprint, by which checkBeforeRewrite() tells our own tables
 * from another program's, and by which a later run recognises what this one left on the screen.
 * Fingerprints reach the storage through two timers, so that a transition does not save every
 * step. The static functions work on a driver alone, without a Gamma.
 */
#include "Gamma.hpp"

#include "Log.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zelvane {

Gamma::Gamma(DisplayDriver& driver, std::optional<std::filesystem::path> storage, RunLoop* runLoop,
             std::function<void(const Bases&)> onBases,
             std::optional<std::filesystem::path> runtime)
    : driver_(driver), runLoop_(runLoop), onBases_(std::move(onBases)) {
    // A driver that restores on release leaves no tint behind for a later run to recognise, so
    // memory_ stays empty and nothing is stored.
    if (storage && !driver_.restoresOnRelease()) memory_.emplace(*storage, std::move(runtime));
    readBases();
}

// Writes no base back: that takes a call of restore() before. The timers' callbacks hold `this`
// and end here with their handles.
Gamma::~Gamma() = default;

// The one key for everything remembered about a display. The static reset() builds it the same
// way, and so finds the bases that an instance stored.
std::string Gamma::memoryKey(DisplayDriver& driver, DisplayID of) {
    if (auto uuid = driver.uuid(of)) return *uuid;
    if (auto name = driver.name(of)) return *name;
    return "display-" + std::to_string(of);
}

// Every channel needs as many entries as red, at least two, not falling and ending above zero. The
// test for finite values is needed besides the sorting: 0, NaN, 1 passes is_sorted, as comparisons
// with NaN are false.
bool Gamma::usableAsBase(const Table& tables) {
    auto usable = [n = tables.r.size()](const std::vector<float>& list) {
        return list.size() == n && n >= 2 && std::is_sorted(list.begin(), list.end()) &&
               list.back() > 0 && std::all_of(list.begin(), list.end(), [](float v) {
                   return std::isfinite(v) && v >= 0;
               });
    };
    return usable(tables.r) && usable(tables.g) && usable(tables.b);
}

void Gamma::readBases() {
    for (DisplayID display : onlineDisplays(driver_)) {
        if (bases_.count(display)) continue;
        unsupported_.erase(display);
        std::uint32_t capacity = driver_.gammaCapacity(display);
        auto tables = capacity ? driver_.readTables(display, capacity) : std::nullopt;
        if (!tables || tables->r.size() < 2 || tables->g.size() != tables->r.size() ||
            tables->b.size() != tables->r.size()) {
            unsupported_.insert(display);
            continue;
        }
        // A driver may hand over more entries than the display takes: of 1024 read at a capacity
        // of 256, the first 256 stay.
        size_t count = std::min<size_t>(tables->r.size(), capacity);
        auto cut = [count](std::vector<float>& list) { list.resize(count); };
        cut(tables->r), cut(tables->g), cut(tables->b);
        Table base = *tables;
        std::string key = memory_ ? memoryKey(driver_, display) : std::string();
        if (memory_) {
            // Our own last tables, left by a run that ended without giving the base back:
            // taking them as the base would darken the next night twice over.
            auto written = memory_->written.find(key);
            if (written != memory_->written.end() &&
                written->second == RampMemory::fingerprint(*tables)) {
                // A remembered base of another length no longer fits this display, so a linear one
                // stands in for it.
                auto remembered = memory_->bases.find(key);
                base = remembered != memory_->bases.end() && remembered->second.r.size() == count
                           ? remembered->second
                           : GammaTables::linear(count);
            }
        }
        // A fresh CRTC may hold zeros, and a ramp that falls is no calibration: the screen
        // would go dark or inverted under every look.
        if (!usableAsBase(base)) base = GammaTables::linear(count);
        // Until our first write the display goes on showing the table that was turned down; its
        // fingerprint lets classify() take that for the base and not for another writer.
        if (base != *tables)
            replaced_[display] = RampMemory::fingerprint(*tables);
        else
            replaced_.erase(display);
        if (memory_) memory_->bases[key] = base;
        bases_[display] = std::move(base);
    }
    basesChanged();
}

// Called at the end of each readBases(), even if that found nothing new. Displays with the same
// key share one entry in what onBases_ receives.
void Gamma::basesChanged() {
    if (memory_) memory_->saveBases();
    if (!onBases_) return;
    Bases keyed;
    for (const auto& [display, base] : bases_)
        keyed[memoryKey(driver_, display)] = base;
    onBases_(keyed);
}

void Gamma::apply(RGB factors, const std::function<double(DisplayID)>& extra) {
    std::vector<DisplayID> displays = onlineDisplays(driver_);
    if (displays.empty()) return;
    if (std::any_of(displays.begin(), displays.end(), [&](DisplayID d) { return !knows(d); })) {
        // A newly connected display brings its own tables; the known ones show our tints by
        // now, so only the new ones (and those that could not be used so far) are read.
        readBases();
    }
    GammaTables tables;
    for (DisplayID display : displays) {
        auto base = bases_.find(display);
        // Without a base there is nothing to scale, so the display is left as it is.
        if (base == bases_.end()) continue;
        // Dims all three channels alike on top of the colour: a base entry of 0.8 with a red
        // factor of 0.5 and an extra of 0.5 is written as 0.2.
        double f = extra(display);
        auto scale = [](const std::vector<float>& from, std::vector<float>& to, float factor) {
            to.resize(from.size());
            std::transform(from.begin(), from.end(), to.begin(),
                           [factor](float entry) { return entry * factor; });
        };
        scale(base->second.r, tables.r, float(factors.r * f));
        scale(base->second.g, tables.g, float(factors.g * f));
        scale(base->second.b, tables.b, float(factors.b * f));
        if (Log::debugging())
            Log::debug("gamma: display " + std::to_string(display) + " r " +
                       std::to_string(factors.r * f) + " g " + std::to_string(factors.g * f) +
                       " b " + std::to_string(factors.b * f));
        driver_.writeTables(display, tables);
        wrote(display, tables);
    }
    saveWrittenWhenSettled();
}

void Gamma::restore() {
    if (driver_.restoresOnRelease()) return driver_.restoreDefaults();
    for (DisplayID display : onlineDisplays(driver_)) { // a failing display does not stop the rest
        if (auto base = bases_.find(display); base != bases_.end()) {
            driver_.writeTables(display, base->second);
            wrote(display, base->second);
        }
    }
    // After the loop, because wrote() sets savePending_ again. A settle timer still running then
    // finds nothing pending and returns; the store timer is dropped, as the last fingerprints are
    // stored right here.
    savePending_ = false;
    storeTimer_.reset();
    if (memory_) memory_->storeWrittenAndLeave();
}

void Gamma::wrote(DisplayID display, const Table& tables) {
    std::uint64_t fingerprint = RampMemory::fingerprint(tables);
    // Kept even without memory_, since checkBeforeRewrite() compares against it.
    lastWritten_[display] = fingerprint;
    if (!memory_) return;
    auto& written = memory_->written[memoryKey(driver_, display)];
    // Writing the same tables again marks nothing for saving, so a steady look does not put off
    // the store.
    if (written == fingerprint) return;
    written = fingerprint;
    savePending_ = true;
}

// Not every frame of a transition: the fingerprint is saved once the writes have come to rest.
void Gamma::saveWrittenWhenSettled() {
    if (!memory_ || !savePending_) return;
    // With no loop to wait on, each apply() that changed something saves at once.
    if (!runLoop_) {
        savePending_ = false;
        memory_->saveWritten();
        memory_->storeWritten();
        return;
    }
    // Each write only moves the time stamp; a timer already running stays, and measures the rest
    // of the wait when it fires.
    lastWrite_ = runLoop_->now();
    if (!settleTimer_) armSettle(settle);
}

// Saves once `settle` seconds have gone by since the last write. If settle were 5 and the last
// write 2 seconds old when the timer fires, it would wait another 3.
void Gamma::armSettle(double delay) {
    settleTimer_ = runLoop_->after(delay, [this] {
        // Empties the member first, so that a new timer can be armed from in here, while the
        // handle of the running one lives until the callback ends.
        Handle fired = std::move(settleTimer_);
        if (!savePending_) return;
        double since = secondsBetween(lastWrite_, runLoop_->now());
        if (since < settle) return armSettle(settle - since);
        savePending_ = false;
        memory_->saveWritten();
        // The storage directory's copy, for a start that finds no runtime copy: once the writes
        // have been quiet for a while, not along the evening. Each settled write waits anew.
        storeTimer_ = runLoop_->after(quiet - since, [this] {
            Handle fired = std::move(storeTimer_);
            // If newer writes are pending, this is left to their settle timer, which starts the
            // quiet wait over.
            if (!savePending_) memory_->storeWritten();
        });
    });
}

// Forgets a display whose ability to take gamma tables has changed, either way, so that the next
// apply() reads it anew. One whose state still matches keeps its base: reading it now would take
// our tint for the base.
void Gamma::recheck(DisplayID display) {
    if (!knows(display)) return;
    bool usable = driver_.gammaCapacity(display) >= 2;
    if (usable == (bases_.count(display) > 0)) return;
    bases_.erase(display);
    unsupported_.erase(display);
}

// Whether each channel is its base times one factor of at most 1. The brightest base entry gives
// the factor: for a base of 0, 0.5, 1 the table 0, 0.4, 0.8 has factor 0.8 and fits, while 0, 0.3,
// 0.8 misses the middle by 0.1. Channels have separate factors, so a warm tint matches too.
bool Gamma::isTintOf(const Table& tables, const Table& base) {
    constexpr float step = 3.0f / 65535; // a rounding on each side, and one in the factor
    auto channel = [](const std::vector<float>& got, const std::vector<float>& from) {
        if (got.size() != from.size() || from.empty()) return false;
        size_t top = size_t(std::max_element(from.begin(), from.end()) - from.begin());
        if (from[top] <= 0) return false;
        float factor = got[top] / from[top];
        // Written as a negated "at most", so that NaN is turned down as well.
        if (!(factor <= 1.0f + step)) return false;
        for (size_t i = 0; i < got.size(); ++i)
            if (!(std::fabs(got[i] - factor * from[i]) <= step)) return false;
        return true;
    };
    return channel(tables.r, base.r) && channel(tables.g, base.g) && channel(tables.b, base.b);
}

Gamma::Found Gamma::classify(const Table& tables, const Table& base,
                             std::optional<std::uint64_t> lastWritten,
                             std::optional<std::uint64_t> replaced) {
    std::uint64_t fingerprint = RampMemory::fingerprint(tables);
    if (lastWritten && fingerprint == *lastWritten) return Found::ours;
    // Has to come before isTintOf(), which the base itself passes with a factor of 1.
    if (fingerprint == RampMemory::fingerprint(base) || (replaced && fingerprint == *replaced))
        return Found::base;
    // A ramp that cannot be a calibration is somebody's tint as well.
    if (isTintOf(tables, base) || !usableAsBase(tables)) return Found::anotherWriter;
    return Found::newBase;
}

void Gamma::checkBeforeRewrite() {
    bool seen = false, newBases = false;
    for (DisplayID display : onlineDisplays(driver_)) {
        auto base = bases_.find(display);
        if (base == bases_.end()) continue;
        std::uint32_t capacity = driver_.gammaCapacity(display);
        auto tables = capacity ? driver_.readTables(display, capacity) : std::nullopt;
        // A display that cannot be read counts neither for nor against another writer.
        if (!tables) continue;
        auto fingerprint = [&](const std::map<DisplayID, std::uint64_t>& of) {
            auto entry = of.find(display);
            return entry == of.end() ? std::nullopt : std::optional(entry->second);
        };
        Found found =
            classify(*tables, base->second, fingerprint(lastWritten_), fingerprint(replaced_));
        if (found == Found::anotherWriter) seen = true;
        if (found == Found::newBase) {
            // Keep the colour manager's new calibration instead of writing over it.
            base->second = *tables;
            // The base is now just what the display shows, so there is no replaced table left to
            // recognise.
            replaced_.erase(display);
            if (memory_) memory_->bases[memoryKey(driver_, display)] = *tables;
            newBases = true;
        }
    }
    // After the loop, so that several new bases are saved and reported once.
    if (newBases) basesChanged();
    // A sighting counts for two checks: after 2, checks that see no other writer bring it to 1 and
    // then 0, where it stays.
    anotherWriterChecks_ = seen ? 2 : std::max(anotherWriterChecks_ - 1, 0);
}

std::vector<DisplayID> Gamma::onlineDisplays(DisplayDriver& driver) {
    return driver.onlineDisplays();
}

std::string Gamma::name(DisplayDriver& driver, DisplayID of) {
    if (auto name = driver.name(of)) return *name;
    if (driver.isBuiltin(of)) return "Built-in display";
    return "Display " + std::to_string(of);
}

// Unlike memoryKey() this passes over the name, so the two can differ for a display without a
// UUID.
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
    return RGB{tables->r.back(), tables->g.back(), tables->b.back()};
}

void Gamma::reset(DisplayDriver& driver, const std::filesystem::path& storage,
                  bool linearWhereUnknown) {
    // The temporary RampMemory lives until the call has returned, so its bases can be passed by
    // reference.
    reset(driver, RampMemory(storage).bases, linearWhereUnknown);
}

void Gamma::reset(DisplayDriver& driver, const Bases& bases, bool linearWhereUnknown) {
    for (DisplayID display : onlineDisplays(driver)) {
        std::uint32_t capacity = driver.gammaCapacity(display);
        if (capacity < 2) continue;
        auto remembered = bases.find(memoryKey(driver, display));
        // The length must match exactly here, since the table is written as it stands. Where
        // nothing fits, the display gets a linear ramp or, without linearWhereUnknown, is left
        // alone.
        bool fits = remembered != bases.end() && remembered->second.r.size() == capacity &&
                    usableAsBase(remembered->second);
        if (fits || linearWhereUnknown)
            driver.writeTables(display, fits ? remembered->second : GammaTables::linear(capacity));
    }
}

} // namespace zelvane
