#include "Engine.hpp"

#include "DisplayEvents.hpp"
#include "Log.hpp"

#include <cmath>
#include <utility>

namespace zelvane {

namespace {

constexpr double locationStaleAfter = 86400;  // seconds
constexpr double locationRequestEvery = 3600; // seconds, at most, while stale
constexpr double powerLogEvery = 21600;       // seconds
constexpr double liveWakeMinimumDark = 10800; // seconds of darkness before a wake counts

} // namespace

std::shared_ptr<Engine> Engine::create(SettingsStore& store, EngineEnvironment environment) {
    return std::shared_ptr<Engine>(new Engine(store, std::move(environment)));
}

Engine::Engine(SettingsStore& store, EngineEnvironment environment)
    : store_(store), environment_(std::move(environment)), location_(environment_.locationManager),
      history_(store.loadHistory()), darkMode_(environment_.appearance) {
    snapshot_ = makeSnapshot(environment_.runLoop.now());
}

Engine::~Engine() = default;

template <class Member> std::function<void()> Engine::weakly(Member member) {
    return [weak = weak_from_this(), member] {
        if (auto engine = weak.lock()) ((*engine).*member)();
    };
}

KeyboardBacklight& Engine::keyboard() {
    if (!keyboard_) keyboard_ = std::make_unique<KeyboardBacklight>(environment_.keyboard);
    return *keyboard_;
}

LookOutput& Engine::output() {
    if (environment_.output) return *environment_.output;
    return gamma();
}

Gamma& Engine::gamma() {
    if (!gamma_)
        gamma_ = std::make_unique<Gamma>(environment_.displays, store_.directory(),
                                         &environment_.runLoop, environment_.basesRead,
                                         environment_.runtimeDirectory);
    return *gamma_;
}

void Engine::changed() {
    if (onChange) onChange();
    // An observer may stop observing while it is told.
    auto observers = *observers_;
    for (auto& [id, observer] : observers)
        if (observers_->count(id)) observer();
}

Handle Engine::observe(std::function<void()> observer) {
    struct Observing : Scheduled {
        std::weak_ptr<std::map<int, std::function<void()>>> observers;
        int id;
        void cancel() override {
            if (auto all = observers.lock()) all->erase(id);
        }
        ~Observing() override { cancel(); }
    };
    auto handle = std::make_unique<Observing>();
    handle->observers = observers_;
    handle->id = ++nextObserver_;
    (*observers_)[handle->id] = std::move(observer);
    return handle;
}

void Engine::askForLocation() {
    if (!store_.settings().locationOverride) location_.applyRequestRule();
}

void Engine::start() {
    shutDown_ = false;
    std::weak_ptr<Engine> weak = weak_from_this();
    location_.onLocation = [weak](const Location& place) {
        auto engine = weak.lock();
        if (!engine) return;
        Instant now = engine->environment_.runLoop.now();
        engine->store_.update([&](Settings& settings) {
            settings.location = SavedLocation{place.latitude, place.longitude, now};
        });
        engine->tick(false, true);
    };
    location_.onPermissionChange = weakly(&Engine::changed);
    askForLocation();
    lastLocationRequest_ = environment_.runLoop.now();
    observeSystem();
    tick(true, true);
    startTickTimer(tickInterval);
}

void Engine::startTickTimer(double interval) {
    tickTimerInterval_ = interval;
    tickTimer_ = environment_.runLoop.repeat(interval, 1.0, weakly(&Engine::timerTick));
}

void Engine::timerTick() {
    ++tickCount_;
    // Every 30 seconds a forced rewrite, for screens whose tables anyone may change: another
    // program, a mode change. Screens that hold what was written need none.
    bool held = screensHoldWrites();
    tick(!held && tickCount_ % 3 == 0, true);
    double next = held && resting() ? restingTickInterval : tickInterval;
    if (next != tickTimerInterval_ && !shutDown_) startTickTimer(next);
}

bool Engine::resting() const {
    if (!stoodStill_ || frameTimer_ || isPreviewing()) return false;
    const auto& until = snapshot_->pausedUntil;
    return !until || secondsBetween(snapshot_->now, *until) > restingTickInterval;
}

void Engine::shutdown() {
    shutDown_ = true;
    tickTimer_.reset();
    frameTimer_.reset();
    if (previewStart_) output().endPreview();
    output().restore();
}

void Engine::tick(bool force, bool animated) {
    if (shutDown_) return;
    Instant now = environment_.runLoop.now();
    if (auto& until = store_.settings().pausedUntil; until && *until <= now)
        store_.update([](Settings& settings) { settings.pausedUntil.reset(); });
    double levelBefore = snapshot_->level;
    Look targetBefore = target();
    snapshot_ = makeSnapshot(now);
    stoodStill_ = snapshot_->level == levelBefore && target() == targetBefore;
    maintenance(now);
    // A desktop's night light that the user changed in its settings is left to the desktop;
    // noticed here so the status says so even before the next write.
    if (environment_.output) environment_.output->leftToDesktop();
    if (!isPreviewing()) {
        Look look = target();
        // One read per display before the forced rewrite, never during a transition's frames.
        // Before a transition the read (and, at the first tick, making the display writer)
        // comes after `show` armed the frame timer: during the first frame's wait.
        // Screens that hold what was written have no other writer to look for.
        bool check = force && !frameTimer_ && !screensHoldWrites();
        bool checkAfterShow = check && startsTransition(look, animated);
        if (check && !checkAfterShow) output().checkBeforeRewrite();
        show(look, animated, force);
        if (checkAfterShow) output().checkBeforeRewrite();
        updateDarkMode(*snapshot_);
        updateKeyboard(*snapshot_);
    }
    changed();
}

void Engine::maintenance(Instant now) {
    if (location_.manager().permission() == LocationPermission::granted) {
        auto& saved = store_.settings().location;
        bool stale = !saved || secondsBetween(saved->updated, now) > locationStaleAfter;
        bool due = stale && (!lastLocationRequest_ ||
                             secondsBetween(*lastLocationRequest_, now) >= locationRequestEvery);
        if (due) {
            lastLocationRequest_ = now;
            askForLocation();
        }
    }
    if (!lastSleepRefresh_ || secondsBetween(*lastSleepRefresh_, now) > powerLogEvery) {
        lastSleepRefresh_ = now;
        refreshSleepHistory();
    }
}

void Engine::refreshSleepHistory() {
    sleepRefresh_ = SleepService::refresh(
        environment_.runLoop, environment_.calendar(),
        [this](std::vector<SleepNight> fresh) {
            if (shutDown_) return;
            // The file, not the history in memory, is the base of the merge.
            history_ = SleepLog::merge(store_.loadHistory(), fresh);
            store_.saveHistory(history_);
            tick(false, true);
        },
        {environment_.powerTool, store_.directory() / DisplayEventLog::fileName,
         environment_.journal});
}

void Engine::observeSystem() {
    std::weak_ptr<Engine> weak = weak_from_this();
    auto forcedTick = [weak] {
        if (auto engine = weak.lock()) engine->tick(true, true);
    };
    environment_.systemEvents.observe({
        .willSleep = weakly(&Engine::wentDark),
        .screensDidSleep = weakly(&Engine::wentDark),
        .didWake = weakly(&Engine::cameBack),
        .screensDidWake = weakly(&Engine::cameBack),
        .clockChanged = forcedTick,
        .dayChanged = forcedTick,
        .timeZoneChanged =
            [weak] {
                // The calendar is asked afresh for every snapshot, so the new zone is seen
                // at once; only the location request is due again.
                auto engine = weak.lock();
                if (!engine) return;
                engine->lastLocationRequest_.reset();
                engine->askForLocation();
                engine->tick(true, true);
            },
    });
    // The driver reports after each change, once per affected display.
    environment_.displays.onReconfiguration([weak](DisplayID d) {
        auto engine = weak.lock();
        if (!engine) return;
        engine->soon([engine = engine.get(), d] {
            if (engine->gamma_) engine->gamma_->recheck(d);
            engine->scheduleReapply();
        });
    });
}

void Engine::wentDark() {
    if (!asleepSince_) asleepSince_ = environment_.runLoop.now(); // the earliest darkening counts
}

void Engine::cameBack() {
    Instant now = environment_.runLoop.now();
    int hour = environment_.calendar().hour(now);
    if (asleepSince_ && secondsBetween(*asleepSince_, now) >= liveWakeMinimumDark && hour >= 5 &&
        hour <= 11)
        store_.update([now](Settings& settings) { settings.wakeTime = now; });
    asleepSince_.reset();
    tick(true, true);
    scheduleReapply();
}

void Engine::scheduleReapply() {
    // Displays that come back or change mode may reset their tables; write again twice, the
    // second time after slower displays have settled. A newer call supersedes these.
    reapply_.clear();
    for (double delay : {0.5, 2.0}) {
        reapply_.push_back(environment_.runLoop.after(delay, [this] {
            if (!frameTimer_) write(shown_, true);
        }));
    }
}

void Engine::soon(std::function<void()> work) {
    soon_.push_back(std::move(work));
    if (soonPosted_) return;
    soonPosted_ = environment_.runLoop.post([this] {
        Handle running = std::move(soonPosted_); // work posted from here on waits for a turn
        for (auto& next : std::exchange(soon_, {}))
            next();
    });
}

void Engine::pause(Instant until) {
    newTarget_ = true;
    store_.update([until](Settings& settings) { settings.pausedUntil = until; });
    tick(false, true);
}

void Engine::resume() {
    newTarget_ = true;
    store_.update([](Settings& settings) { settings.pausedUntil.reset(); });
    tick(false, true);
}

void Engine::pauseUntilMorning() {
    Instant now = environment_.runLoop.now();
    Instant end = snapshot_->plan.sunrise;
    if (end <= now) end = makeSnapshot(noonToday(now)).plan.sunrise;
    pause(end);
}

void Engine::preview() {
    if (previewStart_) return;
    animation_.reset();
    previewStart_ = environment_.runLoop.now();
    startFrames();
    changed();
}

void Engine::setWarmth(Warmth warmth) {
    newTarget_ = true;
    store_.update([warmth](Settings& settings) { settings.warmth = warmth; });
    tick(false, true);
}

void Engine::setBedtime(std::optional<int> minutes) {
    newTarget_ = true;
    store_.update([minutes](Settings& settings) {
        settings.bedtimeOverride = minutes ? std::optional<std::int64_t>(*minutes) : std::nullopt;
    });
    tick(false, true);
}

void Engine::setDarkModeAtNight(bool on) {
    store_.update([on](Settings& settings) { settings.darkModeAtNight = on; });
    tick(false, true);
}

void Engine::setDimKeyboard(bool on) {
    store_.update([on](Settings& settings) { settings.dimKeyboard = on; });
    tick(false, true);
}

void Engine::setLocation(std::optional<Coordinates> place) {
    newTarget_ = true;
    bool wasSet = store_.settings().locationOverride.has_value();
    store_.update([place](Settings& settings) { settings.locationOverride = place; });
    if (wasSet && !place) { // back to the location service, which may be asked at once
        lastLocationRequest_ = environment_.runLoop.now();
        askForLocation();
    }
    tick(false, true);
}

void Engine::takeBackNightLight() {
    if (!environment_.output) return;
    environment_.output->takeBack();
    newTarget_ = true;
    tick(false, true);
}

void Engine::useOutput(LookOutput* next) {
    if (next == environment_.output) return;
    if (!shutDown_) {
        if (previewStart_) output().endPreview();
        // Only a writer that met the displays has ramps to give back; one made now would take
        // what the new way already shows for their base.
        if (environment_.output)
            environment_.output->restore();
        else if (gamma_)
            gamma_->restore();
    }
    previewStart_.reset();
    animation_.reset();
    frameTimer_.reset();
    for (auto& work : std::exchange(afterFrame_, {}))
        soon(std::move(work));
    gamma_.reset();
    environment_.output = next;
    lastWritten_.reset();
    heldLook_.reset();
    appliedIdentity_ = false;
    newTarget_ = true;
    tick(true, false);
}

void Engine::setBrightness(double value, DisplayID forDisplay) {
    // What is not a number could not be saved, nor any choice after it.
    if (!std::isfinite(value)) return Log::debug("brightness refused: not a number");
    std::string key = Gamma::uuid(environment_.displays, forDisplay);
    double hundredths = std::round(value * 100) / 100; // halves away from zero
    store_.update([&](Settings& settings) { settings.displayBrightness[key] = hundredths; });
    if (!frameTimer_) write(shown_, true); // the display follows the slider while dragged
}

} // namespace zelvane
