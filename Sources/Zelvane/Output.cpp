/*
 * Brings looks onto the displays, at once or frame by frame. show writes a small change directly
 * and turns a large one into an Animation, which the repeating timer advances through frame. A
 * running preview takes precedence in frame and then hands over to a transition towards target();
 * with neither left, the timer is cancelled. Both routes end in write, which records the look in
 * shown_, the starting point of the next transition, and leaves out needless output.
 */
#include "Engine.hpp"

#include <algorithm>
#include <cmath>

namespace zelvane {

namespace {

constexpr double transitionMired = 15.0;
constexpr double transitionBrightness = 0.03;
constexpr double previewSweep = 8.0; // seconds from level 0 to 3
constexpr double previewHold = 9.0;  // seconds: level 3 from the sweep's end until then
constexpr double identityFactor = 0.999;

double clamp01(double value) {
    return value <= 0 ? 0 : std::min(value, 1.0);
}

// Smootherstep: starts and ends at rest.
double ease(double p) {
    // For p = 0.25 this gives about 0.10, and for 0.5 exactly 0.5.
    return p * p * p * (p * (6 * p - 15) + 10);
}

} // namespace

Look Engine::target() const {
    return snapshot_->pausedUntil ? Look::day : snapshot_->look;
}

void Engine::show(const Look& look, bool animated, bool force) {
    if (animation_) {
        animation_->to = look; // the transition keeps its timing and ends at the new look
        return;
    }
    double mired = std::fabs(look.mired() - shown_.mired());
    double brightness = std::fabs(look.brightness - shown_.brightness);
    // Either difference is enough, but it must exceed its limit: a change of exactly 15 mired is
    // written at once.
    if (animated && (mired > transitionMired || brightness > transitionBrightness)) {
        animation_ = Animation{shown_, look, environment_.runLoop.now()};
        startFrames();
        return;
    }
    if (look != shown_ || force) write(look, force);
}

void Engine::startFrames() {
    if (frameTimer_) return;
    std::weak_ptr<Engine> weak = weak_from_this();
    frameTimer_ = environment_.runLoop.repeat(frameInterval, 0, [weak] {
        if (auto engine = weak.lock()) engine->frame();
    });
}

void Engine::frame() {
    Instant now = environment_.runLoop.now();
    if (previewStart_) {
        double t = secondsBetween(*previewStart_, now);
        Warmth warmth = store_.settings().warmth;
        if (t < previewSweep) {
            // Four seconds into the sweep, p is 0.5 and the level shown is 1.5.
            write(warmth.look(3 * ease(clamp01(t / previewSweep))), false);
            return;
        }
        if (t < previewHold) {
            write(warmth.look(3), false);
            return;
        }
        previewStart_.reset();
        // The transition starts from the preview's last look, and its first frame is drawn below
        // in this same call.
        animation_ = Animation{shown_, target(), now};
        changed();
    }
    if (animation_) {
        double t = secondsBetween(animation_->start, now) / transitionLength;
        if (t < 1.0) {
            write(Look::interpolate(animation_->from, animation_->to, ease(clamp01(t))), false);
        } else {
            // Copied first, because the reset destroys the animation that holds it.
            Look last = animation_->to;
            animation_.reset();
            write(last, false); // the last frame lands exactly on the target
        }
    }
    if (!animation_ && !previewStart_) {
        frameTimer_->cancel();
        frameTimer_.reset();
    }
}

double Engine::displayFactor(DisplayID display) const {
    const auto& brightness = store_.settings().displayBrightness;
    auto entry = brightness.find(Gamma::uuid(environment_.displays, display));
    if (entry == brightness.end()) return 1.0;
    double factor = entry->second;
    // NaN needs its own test, as it fails every comparison and would pass through `min`. A stored
    // 0.1 becomes 0.3, and 1.4 becomes 1.
    return factor < 0.3 || std::isnan(factor) ? 0.3 : std::min(factor, 1.0);
}

void Engine::write(const Look& look, bool force) {
    shown_ = look;
    bool identity = false;
    // The day look counts as identity only if no online display is dimmed by its own factor.
    if (look == Look::day) {
        identity = true;
        for (DisplayID display : Gamma::onlineDisplays(environment_.displays)) {
            if (displayFactor(display) < identityFactor) {
                identity = false;
                break;
            }
        }
        // Once applied, the identity look is not rewritten until another look has been.
        if (identity && appliedIdentity_) return;
    }
    // A changed display factor does not alter the look, so while some display stays dimmed, an
    // equal look gets past this line only with `force`.
    if (!force && !identity && lastWritten_ == look) return;
    gamma().apply(look.channels(), [this](DisplayID display) { return displayFactor(display); });
    appliedIdentity_ = identity;
    lastWritten_ = look;
}

} // namespace zelvane
