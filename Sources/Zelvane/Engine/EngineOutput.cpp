#include "Engine.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zelvane {

namespace {

constexpr double transitionMired = 15.0;
constexpr double transitionBrightness = 0.03;
constexpr double previewSweep = 8.0; // seconds from level 0 to 3
constexpr double previewHold = 9.0;  // seconds: level 3 from the sweep's end until then
constexpr double identityFactor = 0.999;
constexpr double glidingStep = 0.01;       // of the last written mired: smaller steps wait
constexpr double glidingPreviewStep = 2.0; // seconds between preview writes to a gliding output

double clamp01(double value) {
    return value <= 0 ? 0 : std::min(value, 1.0);
}

// Smootherstep: starts and ends at rest.
double ease(double p) {
    return p * p * p * (p * (6 * p - 15) + 10);
}

} // namespace

Look Engine::target() const {
    return snapshot_->pausedUntil ? Look::day : snapshot_->look;
}

void Engine::show(const Look& look, bool animated, bool force) {
    if (glides()) return write(look, force); // the output glides by itself
    if (animation_) {
        animation_->to = look; // the transition keeps its timing and ends at the new look
        return;
    }
    if (startsTransition(look, animated)) {
        // Timed from a frame ago, with that frame written now: the screens start moving at
        // once, not a frame interval later.
        Instant start = environment_.runLoop.now() - Seconds(frameInterval);
        animation_ = Animation{shown_, look, start};
        startFrames();
        writeFrame();
        return;
    }
    if (look != shown_ || force) write(look, force);
}

bool Engine::startsTransition(const Look& look, bool animated) const {
    if (glides() || animation_ || !animated) return false;
    double mired = std::fabs(look.mired() - shown_.mired());
    double brightness = std::fabs(look.brightness - shown_.brightness);
    return mired > transitionMired || brightness > transitionBrightness;
}

void Engine::startFrames() {
    if (frameTimer_) return;
    std::weak_ptr<Engine> weak = weak_from_this();
    frameTimer_ = environment_.runLoop.repeat(frameInterval, 0, [weak] {
        if (auto engine = weak.lock()) engine->frame();
    });
}

void Engine::frame() {
    writeFrame();
    if (!animation_ && !previewStart_) {
        frameTimer_->cancel();
        frameTimer_.reset();
    }
    for (auto& work : std::exchange(afterFrame_, {}))
        soon(std::move(work));
}

void Engine::writeFrame() {
    Instant now = environment_.runLoop.now();
    if (previewStart_) {
        double t = secondsBetween(*previewStart_, now);
        Warmth warmth = store_.settings().warmth;
        if (t < previewSweep) {
            // A gliding output takes a few steps of the sweep and glides between them itself.
            double at = glides() ? std::floor(t / glidingPreviewStep) * glidingPreviewStep : t;
            write(warmth.look(3 * ease(clamp01(at / previewSweep))), false);
            return;
        }
        if (t < previewHold) {
            write(warmth.look(3), false);
            return;
        }
        previewStart_.reset();
        if (glides()) {
            output().endPreview();
            newTarget_ = true;
            write(target(), false);
        } else {
            animation_ = Animation{shown_, target(), now};
        }
        changed();
    }
    if (animation_) {
        double t = secondsBetween(animation_->start, now) / transitionLength;
        if (t < 1.0) {
            write(Look::interpolate(animation_->from, animation_->to, ease(clamp01(t))), false);
        } else {
            Look last = animation_->to;
            animation_.reset();
            write(last, false); // the last frame lands exactly on the target
        }
    }
}

void Engine::afterNextFrame(std::function<void()> work) {
    if (frameTimer_)
        afterFrame_.push_back(std::move(work));
    else
        soon(std::move(work));
}

double Engine::displayFactor(DisplayID display) const {
    const auto& brightness = store_.settings().displayBrightness;
    auto entry = brightness.find(Gamma::uuid(environment_.displays, display));
    if (entry == brightness.end()) return 1.0;
    double factor = entry->second;
    return factor < 0.3 || std::isnan(factor) ? 0.3 : std::min(factor, 1.0);
}

void Engine::write(const Look& look, bool force) {
    if (shutDown_) return; // the screens have their own look back
    shown_ = look;
    if (glides()) return writeGliding(look); // nothing resets a desktop's night light: no force
    bool identity = false;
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
    if (!force && !identity && lastWritten_ == look) return;
    output().write(look, [this](DisplayID display) { return displayFactor(display); });
    appliedIdentity_ = identity;
    lastWritten_ = look;
}

// Written only on a real change: a step of at least one percent in mired, a new target from a
// command, or the curve coming to rest: at the day or the full night look, or on any plateau
// (the same look twice running), so that the desktop ends exactly on the schedule's value.
void Engine::writeGliding(const Look& look) {
    bool atRest =
        look == Look::day || look == store_.settings().warmth.look(3) || heldLook_ == look;
    heldLook_ = look;
    bool due =
        !lastWritten_ || newTarget_ || (atRest && look != *lastWritten_) ||
        std::fabs(look.mired() - lastWritten_->mired()) >= glidingStep * lastWritten_->mired();
    newTarget_ = false;
    if (!due) return;
    auto factor = [this](DisplayID display) { return displayFactor(display); };
    if (previewStart_)
        output().preview(look, factor);
    else
        output().write(look, factor);
    lastWritten_ = look;
}

} // namespace zelvane
