#pragma once

#include "AppearanceDriver.hpp"
#include "Autostart.hpp"
#include "DisplayDriver.hpp"
#include "KeyboardClient.hpp"
#include "LocationManager.hpp"
#include "LookOutput.hpp"
#include "SystemEvents.hpp"

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zelvane::testing {

// Displays with tables kept per display; records every write.
class FakeDisplays : public DisplayDriver {
  public:
    struct Display {
        DisplayID id;
        GammaTables defaults;
        GammaTables current;
        std::uint32_t capacity;
        bool readError = false;
        bool builtin = false;
        std::optional<std::string> uuid;
        std::optional<std::string> name;
    };
    struct Write {
        DisplayID display;
        GammaTables tables;
    };

    // A display whose own tables are a ramp scaled by `top`, `samples` entries long.
    Display& add(DisplayID id, std::uint32_t samples = 4, float top = 1.0f) {
        // With the default four samples and `top` 1 the ramp is 0, 1/3, 2/3, 1. A single sample
        // gets `top` itself, since dividing by `samples - 1` would divide by zero.
        GammaTables ramp;
        for (std::uint32_t i = 0; i < samples; ++i) {
            float value = samples > 1 ? top * float(i) / float(samples - 1) : top;
            ramp.r.push_back(value), ramp.g.push_back(value), ramp.b.push_back(value);
        }
        // The ramp serves as both the defaults and the current tables, so a new display looks
        // untouched.
        displays.push_back(
            {id, ramp, ramp, samples, false, false, "uuid-" + std::to_string(id), std::nullopt});
        // Points into the `displays` vector: a later `add` or `remove` can leave it dangling, so
        // look the display up again with `find`.
        return displays.back();
    }
    void remove(DisplayID id) {
        std::erase_if(displays, [id](const Display& d) { return d.id == id; });
    }
    Display* find(DisplayID id) {
        for (auto& d : displays)
            if (d.id == id) return &d;
        return nullptr;
    }
    // Runs the registered callback before returning, and changes no display itself: `add`,
    // `remove` or edit one first, then announce it here.
    void reconfigure(DisplayID id) {
        if (changed) changed(id);
    }

    std::vector<DisplayID> onlineDisplays() override {
        std::vector<DisplayID> ids;
        for (auto& d : displays)
            ids.push_back(d.id);
        return ids;
    }
    std::uint32_t gammaCapacity(DisplayID id) override {
        auto* d = find(id);
        return d ? d->capacity : 0;
    }
    std::optional<GammaTables> readTables(DisplayID id, std::uint32_t capacity) override {
        // Counted before the checks, so failed reads and reads of unknown displays show up too.
        ++reads;
        auto* d = find(id);
        if (!d || d->readError) return std::nullopt;
        GammaTables tables = d->current;
        // Only ever shortens: a four-entry table read with capacity 2 yields its first two
        // entries, while a larger capacity pads nothing. The cut is made on a copy, so the stored
        // tables stay whole.
        for (auto* list : {&tables.r, &tables.g, &tables.b})
            if (list->size() > capacity) list->resize(capacity);
        return tables;
    }
    void writeTables(DisplayID id, const GammaTables& tables) override {
        // Recorded even when no display has this id, so a test can catch a write to one that was
        // removed. The tables are kept as given, whatever their length.
        writes.push_back({id, tables});
        if (auto* d = find(id)) d->current = tables;
    }
    bool restoresOnRelease() const override { return releases; }
    bool keepsWrittenTables() const override { return keeps; }
    // Undoes the writes on all displays but adds nothing to `writes`; look at `restores` to see
    // that it ran.
    void restoreDefaults() override {
        ++restores;
        for (auto& d : displays)
            d.current = d.defaults;
    }
    bool isBuiltin(DisplayID id) override {
        auto* d = find(id);
        return d && d->builtin;
    }
    std::optional<std::string> uuid(DisplayID id) override {
        auto* d = find(id);
        return d ? d->uuid : std::nullopt;
    }
    std::optional<std::string> name(DisplayID id) override {
        auto* d = find(id);
        return d ? d->name : std::nullopt;
    }
    // Holds one callback: registering again replaces the former.
    void onReconfiguration(std::function<void(DisplayID)> callback) override {
        changed = std::move(callback);
    }

    std::vector<Display> displays;
    std::vector<Write> writes;
    int restores = 0;
    int reads = 0;
    bool releases = false; // like a compositor, which restores its own tables once let go
    bool keeps = false;    // like a compositor, which keeps what one client wrote
    std::function<void(DisplayID)> changed;
};

// A desktop night light that glides by itself; records every look it is handed.
class FakeNightLight : public LookOutput {
  public:
    std::vector<Look> writes, previews;
    int previewEnds = 0, restores = 0, takeBacks = 0;
    bool takenBack = false;           // the user took the night light (left to the desktop)
    std::optional<std::string> pause; // the desktop's own pause
    bool tints = true;                // false: the desktop says it cannot tint

    void write(const Look& look, const std::function<double(DisplayID)>&) override {
        writes.push_back(look);
    }
    void restore() override { ++restores; }
    bool glides() const override { return true; }
    void preview(const Look& look, const std::function<double(DisplayID)>&) override {
        previews.push_back(look);
    }
    void endPreview() override { ++previewEnds; }
    bool takesBrightness() const override { return false; }
    std::string desktop() const override { return "GNOME"; }
    bool leftToDesktop() override { return takenBack; }
    void takeBack() override {
        takenBack = false;
        ++takeBacks;
    }
    std::optional<std::string> desktopPause() const override { return pause; }
    bool canTint() const override { return tints; }
};

// A backlight client; every method can be taken away.
class FakeKeyboard : public KeyboardClient {
  public:
    std::optional<std::vector<std::uint64_t>> ids = std::vector<std::uint64_t>{7};
    float level = 0.8f;
    bool hasBrightness = true;
    std::vector<std::pair<float, std::uint64_t>> brightnessSets;

    std::optional<std::vector<std::uint64_t>> keyboardIDs() override { return ids; }
    // All keyboards share one `level`, so a value set through one id is read back through any
    // other.
    std::optional<float> brightness(std::uint64_t) override {
        return hasBrightness ? std::optional<float>(level) : std::nullopt;
    }
    std::optional<bool> setBrightness(float value, std::uint64_t keyboard) override {
        // Without brightness the attempt leaves no trace: neither `brightnessSets` nor `level`
        // changes.
        if (!hasBrightness) return std::nullopt;
        brightnessSets.push_back({value, keyboard});
        level = value;
        return true;
    }
};

class FakeAppearance : public AppearanceDriver {
  public:
    bool dark = false;
    bool hasFunctions = true;
    int lookUps = 0;
    std::vector<bool> sets;      // through the direct switch, as asked
    std::vector<bool> fallbacks; // through the scripted fallback, as asked
    bool preference = false;
    bool switchWorks = true; // false: every switch fails and changes nothing
    // A slow desktop: every answer waits in `pending` until `answerPending`.
    bool deferred = false;
    std::vector<std::function<void()>> pending;

    // `hasFunctions` is read at the call, not when the answer is given. The functions handed out
    // keep a pointer to this fake, so it must outlive whoever holds them.
    void lookUpFunctions(std::function<void(Functions)> done) override {
        ++lookUps;
        Functions functions;
        if (hasFunctions)
            functions = {[this](Answer isDark) { answer([this, isDark] { isDark(dark); }); },
                         [this](bool on, Answer took) {
                             // The request is recorded at once, but `dark` changes only when the
                             // answer is given. With `deferred` set, a test can therefore see a
                             // switch asked for and not yet in effect.
                             sets.push_back(on);
                             answer([this, on, took] {
                                 if (switchWorks) dark = on;
                                 took(switchWorks);
                             });
                         }};
        answer([done, functions] { done(functions); });
    }
    void preferenceSaysDark(Answer done) override {
        answer([this, done] { done(preference); });
    }
    // Reports `switchWorks` but leaves `dark` and `preference` alone; a test that expects a new
    // state after the fallback sets it itself.
    void runFallback(bool on, Answer done) override {
        fallbacks.push_back(on);
        answer([this, done] { done(switchWorks); });
    }
    // Gives the answers asked for so far, in order.
    void answerNext() {
        // The queue is emptied before the first answer runs, because an answer may ask for more
        // and so append to `pending` during the loop. Those newcomers wait for the next call.
        for (auto& give : std::exchange(pending, {}))
            give();
    }
    // The same, also for those asked for meanwhile, until none is left.
    void answerPending() {
        // Ends only if the answers stop asking: a caller that asks again from each answer would
        // keep this looping while `deferred` is set.
        while (!pending.empty())
            answerNext();
    }

  private:
    // Without `deferred` the callback runs inside the asking call, before it returns. Clearing
    // `deferred` later does not release what is already queued.
    void answer(std::function<void()> give) {
        if (deferred)
            pending.push_back(std::move(give));
        else
            give();
    }
};

// A request is only counted; a position or a permission change reaches the code under test when
// the test calls into `callbacks`.
class FakeLocationManager : public LocationManager {
  public:
    LocationPermission current = LocationPermission::unknown;
    int locationRequests = 0, settingsOpened = 0;
    Callbacks callbacks;

    void observe(Callbacks given) override { callbacks = std::move(given); }
    LocationPermission permission() override { return current; }
    void requestLocation() override { ++locationRequests; }
    void openLocationSettings() override { ++settingsOpened; }
};

// Raises no event by itself: the test calls the stored `handlers`, which are there only after
// `observe`.
class FakeSystemEvents : public SystemEvents {
  public:
    Handlers handlers;
    void observe(Handlers h) override { handlers = std::move(h); }
};

// `failure` makes both switches return its text and leave `on` as it was, though the attempt still
// counts. An empty optional means success.
class FakeAutostart : public Autostart {
  public:
    bool on = false;
    bool installed = true; // false: a copy that cannot open at login
    std::optional<std::string> failure;
    int registrations = 0, unregistrations = 0;

    bool usable() override { return installed; }
    bool enabled() override { return on; }
    std::optional<std::string> enable() override {
        ++registrations;
        if (failure) return failure;
        on = true;
        return std::nullopt;
    }
    std::optional<std::string> disable() override {
        ++unregistrations;
        if (failure) return failure;
        on = false;
        return std::nullopt;
    }
};

} // namespace zelvane::testing
