#include "Engine.hpp"

#include <cmath>

namespace zelvane {

namespace {

constexpr double darkFromLevel = 0.25;
constexpr double keyboardFromLevel = 1.0;
constexpr double lowerTolerance = 0.001;

// Falls in steps of 0.05 from 0.5 at level 1 to 0.15 at level 3.
float keyboardCap(double level) {
    double x = (level - 1) * 0.5;
    x = x * -0.35 + 0.5;
    x = std::round(x / 0.05);
    return float(x * 0.05);
}

} // namespace

void Engine::updateDarkMode(const Snapshot& snapshot) {
    const Settings& settings = store_.settings();
    bool want =
        settings.darkModeAtNight && snapshot.level >= darkFromLevel && !snapshot.pausedUntil;
    // Act only when the decision changes, so the user may switch freely in between.
    if (lastWantDark_ == want) return;
    lastWantDark_ = want;
    // The desktop answers later (a command, a bus call): the switches run one at a time in the
    // order decided, each acting on what the one before left.
    darkModeQueue_.push_back(want);
    if (!darkModeBusy_) nextDarkMode();
}

void Engine::nextDarkMode() {
    if (darkModeQueue_.empty()) {
        darkModeBusy_ = false;
        return;
    }
    bool want = darkModeQueue_.front();
    darkModeQueue_.pop_front();
    darkModeBusy_ = true;
    std::weak_ptr<Engine> weak = weak_from_this();
    // Each answer finds the engine through `weak`: none acts once it has gone.
    auto owe = [weak](bool owed) {
        auto engine = weak.lock();
        if (!engine) return;
        engine->store_.update([owed](Settings& s) { s.weTurnedDarkOn = owed; });
        engine->nextDarkMode();
    };
    auto next = [weak] {
        if (auto engine = weak.lock()) engine->nextDarkMode();
    };
    if (want) {
        darkMode_.isOn([weak, owe, next](bool on) {
            auto engine = weak.lock();
            if (!engine) return;
            if (on) return next(); // dark without our doing: nothing is owed
            // Owed back only when it was really switched.
            engine->darkMode_.set(true, [owe, next](bool took) { took ? owe(true) : next(); });
        });
        return;
    }
    // Dark mode the user chose is never switched off.
    if (!store_.settings().weTurnedDarkOn) return nextDarkMode();
    darkMode_.isOn([weak, owe, next](bool on) {
        auto engine = weak.lock();
        if (!engine) return;
        if (!on) return owe(false); // the user switched back already: the debt is cleared
        // A switch back that failed stays owed, for the next morning.
        engine->darkMode_.set(false, [owe, next](bool took) { took ? owe(false) : next(); });
    });
}

void Engine::updateKeyboard(const Snapshot& snapshot) {
    KeyboardBacklight& backlight = keyboard();
    if (!backlight.usable()) return;
    const Settings& settings = store_.settings();
    if (settings.dimKeyboard && !snapshot.pausedUntil && snapshot.level >= keyboardFromLevel) {
        float cap = keyboardCap(snapshot.level);
        // Touch the backlight only when the cap changes, so a user who raises it keeps that.
        if (lastKeyboardCap_ == cap) return;
        lastKeyboardCap_ = cap;
        auto current = backlight.brightness();
        if (current && *current > cap + lowerTolerance) backlight.setBrightness(cap);
        return;
    }
    lastKeyboardCap_.reset();
}

} // namespace zelvane
