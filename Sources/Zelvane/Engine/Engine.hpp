#pragma once

#include "AppearanceDriver.hpp"
#include "Calendar.hpp"
#include "Curve.hpp"
#include "DarkMode.hpp"
#include "DisplayDriver.hpp"
#include "Gamma.hpp"
#include "KeyboardBacklight.hpp"
#include "KeyboardClient.hpp"
#include "LocationManager.hpp"
#include "LocationService.hpp"
#include "Look.hpp"
#include "LookOutput.hpp"
#include "NightAPI.hpp"
#include "RunLoop.hpp"
#include "Settings.hpp"
#include "SleepJournal.hpp"
#include "SleepLog.hpp"
#include "SleepService.hpp"
#include "Snapshot.hpp"
#include "SystemEvents.hpp"

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvane {

// The platform services an engine works through; all must outlive it.
struct EngineEnvironment {
    RunLoop& runLoop;
    DisplayDriver& displays;
    KeyboardClient* keyboard; // null where there is no backlight service
    AppearanceDriver& appearance;
    LocationManager& locationManager;
    SystemEvents& systemEvents;
    // The user's current calendar, asked afresh for every snapshot.
    std::function<Calendar()> calendar = Calendar::current;
    std::filesystem::path zoneTable = "/usr/share/zoneinfo/zone.tab";
    std::filesystem::path powerTool = SleepService::defaultTool;
    // A desktop's own night light; null: the displays' tables through `Gamma`.
    LookOutput* output = nullptr;
    // The system's record of sleeps and boots; none where it cannot be read. Shared with the
    // workers that read it, which may outlive the engine.
    std::shared_ptr<const SleepJournal> journal = nullptr;
    // Told every display's base whenever the displays' tables writer reads or adopts one
    // (keyed as the remembered ramps are): the guardian keeps them for a crash.
    std::function<void(const Gamma::Bases&)> basesRead = nullptr;
    // Where the fingerprint of the tables written last lives while the program runs (see
    // RampMemory); absent: the storage directory.
    std::optional<std::filesystem::path> runtimeDirectory = std::nullopt;
};

// The controller: turns the clock, the settings and the history into snapshots, shows the
// right look, applies the dark-mode and keyboard policies, and reacts to timers, system events
// and commands. Main thread only. Callbacks hold it weakly, so create it with `create`.
class Engine : public std::enable_shared_from_this<Engine> {
  public:
    static constexpr double tickInterval = 10.0; // seconds
    // Where the screens hold what was written and the look stands still, the tick only has to
    // notice that it moves again.
    static constexpr double restingTickInterval = 60.0; // seconds
    static constexpr double transitionLength = 1.5;     // seconds
    static constexpr double frameInterval = 1.0 / 60;

    static std::shared_ptr<Engine> create(SettingsStore& store, EngineEnvironment environment);
    ~Engine();

    // Snapshot
    Snapshot makeSnapshot(Instant now);
    NightPlan upcomingPlan();
    bool isPreviewing() const { return previewStart_.has_value(); }

    // Lifecycle and main loop
    void start();
    void shutdown();
    void tick(bool force, bool animated);
    void refreshSleepHistory();
    // Runs `work` soon on the main thread; while a transition or the preview runs, only once
    // its next frame has been written. Start-up work that the screens do not need waits so
    // behind the opening look.
    void afterNextFrame(std::function<void()> work);

    // Commands
    void pause(Instant until);
    void resume();
    void pauseUntilMorning();
    void preview();
    void setWarmth(Warmth warmth);
    void setBedtime(std::optional<int> minutes);
    void setDarkModeAtNight(bool on);
    void setDimKeyboard(bool on);
    void setBrightness(double value, DisplayID forDisplay);
    // A place of the user's own in place of the location service's; absent: the service again.
    void setLocation(std::optional<Coordinates> place);
    // Drives the desktop's night light again after the user left it to the desktop.
    void takeBackNightLight();

    // Another way to the screens from now on (a desktop night light that appeared later; null:
    // the displays' tables): what the screens showed before is given back first, then the
    // target is written at once. `output` must outlive the engine or the next switch.
    void useOutput(LookOutput* output);

    // What the menu, the server and the report read
    SettingsStore& store() const { return store_; }
    LocationService& location() { return location_; }
    KeyboardBacklight& keyboard();
    DisplayDriver& displays() const { return environment_.displays; }
    // The desktop night light that tints the screens, or null for the displays' tables.
    LookOutput* desktopOutput() const { return environment_.output; }
    // Another program was seen tinting the same screens at a recent forced rewrite.
    bool anotherWriterSeen() const {
        return environment_.output ? environment_.output->anotherWriter()
                                   : gamma_ && gamma_->anotherWriter();
    }
    Calendar calendar() const { return environment_.calendar(); }
    Instant now() const { return environment_.runLoop.now(); }
    const std::vector<SleepNight>& history() const { return history_; }
    void setHistory(std::vector<SleepNight> history) { history_ = std::move(history); }
    const std::optional<Snapshot>& snapshot() const { return snapshot_; }
    void setSnapshot(Snapshot snapshot) { snapshot_ = std::move(snapshot); }
    std::function<void()> onChange;
    // Told of the same changes as `onChange`, until the handle goes.
    [[nodiscard]] Handle observe(std::function<void()> observer);

    // The output stage's state, read by tests.
    const Look& shown() const { return shown_; }
    bool isAnimating() const { return frameTimer_ != nullptr; }

  private:
    Engine(SettingsStore& store, EngineEnvironment environment);

    struct Animation {
        Look from, to;
        Instant start;
    };
    struct ZoneCache {
        std::string id;
        std::optional<Coordinates> coordinates;
    };
    struct Place {
        double latitude, longitude;
        LocationSource source;
    };

    // Snapshot
    Place coordinates(const Calendar& calendar);
    std::optional<Instant> wakeUp(const NightPlan& plan) const;
    Instant noonToday(Instant now) const;

    // Main loop
    void timerTick();
    void startTickTimer(double interval);
    // The next timer tick may wait `restingTickInterval`: the screens hold the look, which has
    // not moved since the last tick, and no transition, preview or pause ends before then.
    bool resting() const;
    bool screensHoldWrites() const {
        return environment_.output ? environment_.output->holdsWrites()
                                   : environment_.displays.keepsWrittenTables();
    }
    void maintenance(Instant now);
    void observeSystem();
    void wentDark();
    void cameBack();
    void scheduleReapply();
    // The location request rule, unless the user set a place.
    void askForLocation();
    // Runs `work` soon on the main thread, in the order asked.
    void soon(std::function<void()> work);
    void changed();
    template <class Member> std::function<void()> weakly(Member member);

    // Output
    Look target() const;
    void show(const Look& look, bool animated, bool force);
    // Whether `show` would start a transition to the look.
    bool startsTransition(const Look& look, bool animated) const;
    void startFrames();
    void frame();
    void writeFrame();
    void write(const Look& look, bool force);
    void writeGliding(const Look& look);
    double displayFactor(DisplayID display) const;
    LookOutput& output();
    bool glides() const { return environment_.output && environment_.output->glides(); }
    Gamma& gamma();

    // Policies
    void updateDarkMode(const Snapshot& snapshot);
    void nextDarkMode();
    void updateKeyboard(const Snapshot& snapshot);

    SettingsStore& store_;
    EngineEnvironment environment_;
    LocationService location_;
    std::vector<SleepNight> history_;
    std::optional<Snapshot> snapshot_;
    std::unique_ptr<Gamma> gamma_;
    std::unique_ptr<KeyboardBacklight> keyboard_;
    DarkMode darkMode_;
    Look shown_ = Look::day;
    bool appliedIdentity_ = true;
    std::optional<Look> lastWritten_;
    std::optional<Look> heldLook_; // a gliding output's look at the last write call
    std::optional<Animation> animation_;
    std::optional<Instant> previewStart_;
    bool newTarget_ = false; // a command changed the target: a gliding output takes it at once
    Handle frameTimer_;
    std::vector<std::function<void()>> afterFrame_; // to run soon once the next frame is written
    std::vector<std::function<void()>> soon_;
    Handle soonPosted_;
    Handle tickTimer_;
    double tickTimerInterval_ = 0; // seconds
    long tickCount_ = 0;
    bool stoodStill_ = false; // the last tick found the level and the target of the one before
    bool shutDown_ = false;   // a refresh that finishes later must not write to the displays again
    std::vector<Handle> reapply_;
    Handle sleepRefresh_; // the power log and the journal, read on a worker
    std::optional<bool> lastWantDark_;
    std::deque<bool> darkModeQueue_; // decisions not yet acted on
    bool darkModeBusy_ = false;      // a switch waits for the desktop's answer
    std::optional<float> lastKeyboardCap_;
    std::optional<Instant> asleepSince_;
    std::optional<Instant> lastLocationRequest_;
    std::optional<Instant> lastSleepRefresh_;
    std::optional<ZoneCache> zoneCache_;
    // Shared with the observers' handles, which may outlive the engine.
    std::shared_ptr<std::map<int, std::function<void()>>> observers_ =
        std::make_shared<std::map<int, std::function<void()>>>();
    int nextObserver_ = 0;
};

// The state the browser extension reads: the snapshot's level and whether a pause is in
// force; level 0 and not paused without an engine or a snapshot.
std::function<NightState()> nightStateProvider(std::weak_ptr<Engine> engine);

} // namespace zelvane
