/*
 * Builds the tray's menu as a plain model, keeps its symbol and information lines current, and
 * turns clicks into calls on the engine. An engine change runs refresh, which touches just the
 * symbol and the first two lines of the last build; menuNeedsUpdate rebuilds the whole menu. Both
 * report to the observing views through notify. The item actions hold weak pointers, so a menu
 * kept by a view after the controller or engine has gone does nothing when clicked.
 */
#include "MenuController.hpp"

#include "Engine.hpp"
#include "LoginItem.hpp"
#include "ScreenBackend.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zelvane {

namespace {

// Indexed by Warmth::value(), so the order here must follow those values.
const char* warmthNames[] = {"Gentle", "Medium", "Strong"};

} // namespace

std::string phaseName(Phase phase) {
    switch (phase) {
    case Phase::day:
        return "Day";
    case Phase::evening:
        return "Evening";
    case Phase::beforeBed:
        return "Before bed";
    case Phase::night:
        return "Night";
    case Phase::morning:
        return "Morning";
    }
    // Reached just by a value outside the enum. The switch has no default, which lets the compiler
    // point out a phase added later.
    return "Day";
}

namespace {

// Takes minutes after midnight: 1410 gives 1410 / 60 = 23 and 1410 % 60 = 30, so "23:30".
std::string hoursAndMinutes(int minutes) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", minutes / 60, minutes % 60);
    return text;
}

} // namespace

// The instant is read in the given calendar's zone, so the same instant can give different texts
// for different calendars.
std::string MenuController::clock(Instant instant, const Calendar& calendar) {
    WallClock wall = calendar.wallClock(instant);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", wall.hour, wall.minute);
    return text;
}

// The controller needs a shared owner: weakly relies on weak_from_this, which is empty for an
// object no shared_ptr owns, and the items' actions would then silently do nothing.
std::shared_ptr<MenuController> MenuController::create(std::shared_ptr<Engine> engine,
                                                       MenuServices services) {
    return std::shared_ptr<MenuController>(
        new MenuController(std::move(engine), std::move(services)));
}

MenuController::MenuController(std::shared_ptr<Engine> engine, MenuServices services)
    : engine_(std::move(engine)), services_(std::move(services)) {
    // The engine calls this after every change (until the controller goes, which clears it);
    // the controller holds no copy of the night.
    engine_->onChange = [this] { refresh(); };
    // At this point menu_ is empty and nobody observes, so this just records the first symbol. It
    // reads the engine's snapshot, which therefore has to exist before a controller is made.
    // Nothing called from here may use weakly, as the shared owner is not set up until the
    // constructor has returned.
    refresh();
}

// Wraps a member function as an item action. Locking the weak pointer also keeps the controller
// alive until the call returns, even if the action leads to its last owner letting go.
std::function<void(const MenuItem&)> MenuController::weakly(void (MenuController::*member)()) {
    return [weak = weak_from_this(), member](const MenuItem&) {
        if (auto controller = weak.lock()) ((*controller).*member)();
    };
}

// The same for actions that need the clicked item, whose choice field says what was picked.
std::function<void(const MenuItem&)>
MenuController::weakly(void (MenuController::*member)(const MenuItem&)) {
    return [weak = weak_from_this(), member](const MenuItem& sender) {
        if (auto controller = weak.lock()) ((*controller).*member)(sender);
    };
}

// The callback set in the constructor captures a bare this, and the engine is shared, so it can
// live on after the controller.
MenuController::~MenuController() {
    if (engine_) engine_->onChange = nullptr;
}

// The token rises with each call and is not handed out again, so an old token cannot remove a
// later view.
int MenuController::observe(std::function<void(MenuChange)> view) {
    views_[++nextToken_] = std::move(view);
    return nextToken_;
}

void MenuController::stopObserving(int token) {
    views_.erase(token);
}

void MenuController::notify(MenuChange change) {
    // A view may stop observing while it is told.
    auto views = views_;
    // The loop runs over the copy while the count is taken on the live map: a view removed by an
    // earlier one in this round is skipped, and one added now waits for the next change.
    for (auto& [token, view] : views)
        if (views_.count(token)) view(change);
}

// The order of the tests is the priority: a pause, ours or the desktop's, hides a preview, and a
// preview hides the phase. Pausing in the evening thus shows "pause.circle", not "sunset".
std::string MenuController::symbolName() const {
    const Snapshot& snapshot = *engine_->snapshot();
    LookOutput* desktop = engine_->desktopOutput();
    if (snapshot.pausedUntil || (desktop && desktop->desktopPause())) return "pause.circle";
    if (engine_->isPreviewing()) return "moon.stars";
    switch (snapshot.phase) {
    case Phase::day:
        return "sun.max";
    case Phase::evening:
    case Phase::beforeBed:
        return "sunset";
    case Phase::night:
        return "moon.stars";
    case Phase::morning:
        return "sunrise";
    }
    return "sun.max";
}

// The first case that applies wins, from what keeps the tint off the screens altogether down to
// the plain phase and colour. Moving a test changes which message the user sees when several hold.
std::string MenuController::statusText() const {
    const Engine& engine = *engine_;
    const Snapshot& snapshot = *engine.snapshot();
    // Never a look that does not reach a screen.
    std::vector<std::string> missed;
    if (engine.desktopOutput() && !engine.desktopOutput()->canTint())
        return "Screens can't be tinted on this desktop";
    // Filled just where Zelvane tints the displays itself. If it names as many displays as are
    // online, the general message is enough; a shorter list is kept and added to the end of the
    // text.
    if (!engine.desktopOutput()) {
        missed = displaysNotTinted(engine.displays());
        if (missed.size() == engine.displays().onlineDisplays().size())
            return "Screens can't be tinted on this desktop";
    }
    if (engine.anotherWriterSeen()) return "Another program is also tinting the screens";
    if (engine.isPreviewing()) return "Previewing tonight";
    // What the desktop's night light shows comes before our own pause: its pause, or the user's.
    LookOutput* desktop = engine.desktopOutput();
    if (auto pause = desktop ? desktop->desktopPause() : std::nullopt)
        return "Off " + *pause + " (" + desktop->desktop() + ")";
    if (desktop && desktop->leftToDesktop())
        return "Night light left to " + desktop->desktop() + " (changed in its settings)";
    if (snapshot.pausedUntil) return "Off until " + clock(*snapshot.pausedUntil, engine.calendar());
    // The temperature is shown to the nearest hundred, so 3420 reads "3400K" and small steps of a
    // fade do not change the line.
    std::string text = phaseName(snapshot.phase) + " - " +
                       std::to_string(std::lround(snapshot.look.kelvin / 100) * 100) + "K";
    // The desktop's night light has no brightness.
    if (desktop) return text + " through " + desktop->desktop() + "'s night light";
    // From 0.995 up the rounded figure would be 100%, which says nothing; 0.994 still gives "99%
    // brightness".
    if (snapshot.look.brightness < 0.995)
        text += ", " + std::to_string(std::lround(snapshot.look.brightness * 100)) + "% brightness";
    // Two missed displays A and B give " (not on A, B)": the first opens the bracket and the last
    // closes it.
    for (size_t i = 0; i < missed.size(); ++i)
        text += (i == 0 ? " (not on " : ", ") + missed[i] + (i + 1 == missed.size() ? ")" : "");
    return text;
}

std::string MenuController::timesText() const {
    NightPlan plan = engine_->upcomingPlan();
    Calendar calendar = engine_->calendar();
    std::string text = "Sunset " + clock(plan.sunset, calendar) + ", bedtime " +
                       clock(plan.bedtime, calendar) + ", sunrise " + clock(plan.sunrise, calendar);
    if (engine_->snapshot()->locationSource == LocationSource::manual) text += " (set by you)";
    return text;
}

// Views are told just when the symbol or a line really differs, so an engine change that alters no
// text costs them nothing.
void MenuController::refresh() {
    MenuChange change;
    std::string symbol = symbolName();
    if (symbol != lastSymbol_) {
        lastSymbol_ = symbol;
        change.symbol = true;
    }
    // The two information lines of the last build follow the engine; the rest waits for the
    // next opening.
    if (menu_.size() >= 2) {
        std::string status = statusText(), times = timesText();
        // The comparison has to come before the moves below, which empty both strings. Positions 0
        // and 1 are those menuNeedsUpdate gives to the status and the times.
        change.lines = menu_[0].title != status || menu_[1].title != times;
        menu_[0].title = std::move(status);
        menu_[1].title = std::move(times);
    }
    if (change.symbol || change.lines) notify(change);
}

// Works on copies of the snapshot and the settings, so the items built from them agree with one
// another, and fills a local menu so that menu_ is never half built.
void MenuController::menuNeedsUpdate() {
    Menu menu;
    Engine& engine = *engine_;
    const Snapshot snapshot = *engine.snapshot();
    const Settings settings = engine.store().settings();
    // The returned pointer leads into the menu being built and may dangle once another item is
    // added, so callers finish with it before the next add.
    auto add = [&](std::string identifier, std::string title, void (MenuController::*action)()) {
        MenuItem item;
        item.identifier = std::move(identifier);
        item.title = std::move(title);
        if (action) item.action = weakly(action);
        menu.push_back(std::move(item));
        return &menu.back();
    };
    // The running number gives each separator an identifier of its own. As no separator here is
    // conditional, they carry the same names at every build.
    int separators = 0;
    auto separator = [&] {
        menu.push_back(MenuItem::separator("separator." + std::to_string(++separators)));
    };

    // These two must stay first, in this order: refresh updates them by position.
    add("status", statusText(), nullptr)->enabled = false;
    add("times", timesText(), nullptr)->enabled = false;
    separator();
    // The pause items and "Turn back on" exclude each other. Just our own pause counts here; one
    // made by the desktop's night light leaves the pause items in place.
    if (!snapshot.pausedUntil) {
        add("pause.hour", "Turn off for an hour", &MenuController::pauseHour);
        add("pause.morning", "Turn off until morning", &MenuController::pauseMorning);
    } else {
        add("resume", "Turn back on", &MenuController::resume);
    }
    add("preview", "Preview tonight", &MenuController::previewTonight)->enabled =
        !engine.isPreviewing();
    if (LookOutput* desktop = engine.desktopOutput(); desktop && desktop->leftToDesktop())
        add("take-back", "Tint with Zelvane again", &MenuController::takeBackNightLight);
    separator();
    auto submenu = [&](std::string identifier, std::string title, Menu content) {
        MenuItem* item = add(std::move(identifier), std::move(title), nullptr);
        item->hasSubmenu = true;
        item->submenu = std::move(content);
    };
    submenu("warmth", "Warmth", warmthMenu(settings.warmth));
    submenu("bedtime", "Bedtime",
            bedtimeMenu(settings.bedtimeOverride
                            ? std::optional<int>(int(*settings.bedtimeOverride))
                            : std::nullopt));
    submenu("brightness", "Brightness", brightnessMenu());
    separator();
    auto toggle = [&](std::string identifier, std::string title, void (MenuController::*action)(),
                      bool on) {
        MenuItem* item = add(std::move(identifier), std::move(title), action);
        item->checkable = true;
        item->checked = on;
        return item;
    };
    toggle("dark-mode", "Dark mode after sunset", &MenuController::toggleDarkMode,
           settings.darkModeAtNight);
    if (engine.keyboard().usable())
        toggle("keyboard", "Dim keyboard at night", &MenuController::toggleKeyboard,
               settings.dimKeyboard);
    Autostart* autostart = services_.autostart;
    // A copy whose path may go away (a build tree's) says so rather than write an entry.
    bool loginUsable = !autostart || autostart->usable();
    toggle("login", loginUsable ? "Open at login" : "Open at login (needs an installed copy)",
           &MenuController::toggleLogin, autostart && autostart->enabled())
        ->enabled = loginUsable;
    separator();
    add("extension", "Set up Comet extension\u2026", &MenuController::setUpExtension);
    // Offered while the place comes from the time zone or the fallback. An exact location needs no
    // permission any more, and one set by hand is the user's own choice.
    if (snapshot.locationSource != LocationSource::exact &&
        snapshot.locationSource != LocationSource::manual)
        add("location", "Allow location for exact sunset", &MenuController::allowLocation);
    separator();
    add("quit", "Quit Zelvane", &MenuController::quit)->shortcut = "q";

    // The new menu is in place before the views hear of it, so one that reads it during the call
    // gets this build. The third flag, which refresh leaves alone, marks a full rebuild.
    menu_ = std::move(menu);
    notify({false, false, true});
}

Menu MenuController::warmthMenu(Warmth current) {
    Menu menu;
    for (Warmth warmth : Warmth::allCases) {
        MenuItem item;
        item.identifier = "warmth." + std::string(warmth.text());
        item.title = std::string(warmthNames[warmth.value()]) + " (night " +
                     std::to_string(warmth.nightKelvin()) + "K)";
        // This text is what chooseWarmth parses back into a Warmth; the title is for display and
        // can change freely.
        item.choice = std::string(warmth.text());
        item.checkable = true;
        item.checked = warmth == current;
        item.action = weakly(&MenuController::chooseWarmth);
        menu.push_back(std::move(item));
    }
    return menu;
}

Menu MenuController::bedtimeMenu(std::optional<int> override) {
    Menu menu;
    Engine& engine = *engine_;
    // With 1380 minutes learned from 9 nights the row reads "Automatic - 23:00 (from your last 9
    // nights)". It shows the learned time even while an override is set, so the user sees what
    // choosing it would bring.
    auto learned = SleepLog::typicalBedtime(engine.history(), engine.now(), engine.calendar());
    std::string automatic = learned ? hoursAndMinutes(learned->minutes) + " (from your last " +
                                          std::to_string(learned->nights) + " nights)"
                                    : hoursAndMinutes(Curve::defaultBedtime) + " (default for now)";
    auto add = [&](std::string identifier, std::string title, int value, bool checked) {
        MenuItem item;
        item.identifier = std::move(identifier);
        item.title = std::move(title);
        item.choice = value;
        item.checkable = true;
        item.checked = checked;
        item.action = weakly(&MenuController::chooseBedtime);
        menu.push_back(std::move(item));
    };
    // The value -1 stands for automatic, as no minute of the day is negative; chooseBedtime turns
    // it into an empty override.
    add("bedtime.automatic", "Automatic - " + automatic, -1, !override);
    menu.push_back(MenuItem::separator("bedtime.separator"));
    for (int minutes : bedtimeChoices) {
        // An empty optional equals no number, so with automatic chosen no time is checked. An
        // override that is not among bedtimeChoices leaves the whole list unchecked.
        add("bedtime." + std::to_string(minutes), hoursAndMinutes(minutes), minutes,
            override == minutes);
    }
    return menu;
}

Menu MenuController::brightnessMenu() {
    Menu menu;
    std::shared_ptr<Engine> engine = engine_;
    DisplayDriver& displays = engine->displays();
    const auto& stored = engine->store().settings().displayBrightness;
    if (LookOutput* desktop = engine->desktopOutput(); desktop && !desktop->takesBrightness()) {
        // Sliders there would do nothing.
        MenuItem item;
        item.identifier = "brightness.unavailable";
        item.title = "Not available with " + desktop->desktop() + "'s night light";
        item.enabled = false;
        menu.push_back(std::move(item));
        return menu;
    }
    for (DisplayID display : Gamma::onlineDisplays(displays)) {
        // Stored levels are looked up by the display's uuid, while the item's identifier uses its
        // current id.
        auto entry = stored.find(Gamma::uuid(displays, display));
        MenuItem item;
        item.kind = MenuItem::Kind::slider;
        item.identifier = "brightness." + std::to_string(display);
        item.title = Gamma::name(displays, display);
        // A display with no stored level starts at 1.0, as does one whose stored level
        // sliderFactor gives no value for.
        item.value = sliderFactor(entry == stored.end() ? 1.0 : entry->second).value_or(1.0);
        std::weak_ptr<Engine> weak = engine;
        // The slider calls the engine directly, without going through the controller, and the weak
        // pointer keeps a leftover menu from holding the engine alive.
        item.onValueChange = [weak, display](double level) {
            if (auto strong = weak.lock()) strong->setBrightness(level, display);
        };
        menu.push_back(std::move(item));
    }
    return menu;
}

void MenuController::resume() {
    engine_->resume();
}

void MenuController::pauseHour() {
    // Instants count in seconds, so this is one hour from the engine's own clock.
    engine_->pause(engine_->now() + 3600.0);
}

void MenuController::pauseMorning() {
    engine_->pauseUntilMorning();
}

void MenuController::previewTonight() {
    engine_->preview();
}

void MenuController::takeBackNightLight() {
    engine_->takeBackNightLight();
}

void MenuController::chooseWarmth(const MenuItem& sender) {
    // A sender whose choice holds another type, or a text that names no warmth, changes nothing.
    const auto* text = std::get_if<std::string>(&sender.choice);
    if (!text) return;
    if (auto warmth = Warmth::fromText(*text)) engine_->setWarmth(*warmth);
}

void MenuController::chooseBedtime(const MenuItem& sender) {
    const int* minutes = std::get_if<int>(&sender.choice);
    if (!minutes) return;
    // 1380 sets a fixed bedtime of 23:00; -1 clears the override, and the bedtime is automatic
    // again.
    engine_->setBedtime(*minutes < 0 ? std::nullopt : std::optional<int>(*minutes));
}

void MenuController::toggleDarkMode() {
    // Flips the stored setting as it is at the click, not the checkmark, which may date from an
    // earlier build of the menu.
    engine_->setDarkModeAtNight(!engine_->store().settings().darkModeAtNight);
}

void MenuController::toggleKeyboard() {
    engine_->setDimKeyboard(!engine_->store().settings().dimKeyboard);
}

void MenuController::toggleLogin() {
    // The state is asked for again at the click, since the entry may have changed after the menu
    // was built.
    if (Autostart* autostart = services_.autostart)
        LoginItem::set(*autostart, !autostart->enabled());
}

void MenuController::setUpExtension() {
    if (services_.setUpExtension) services_.setUpExtension();
}

void MenuController::allowLocation() {
    LocationManager& manager = engine_->location().manager();
    LocationPermission permission = manager.permission();
    // Where permission was denied or is absent, the user is taken to the settings instead of a
    // request being made; in the other states the request goes out.
    if (permission == LocationPermission::denied || permission == LocationPermission::absent)
        return manager.openLocationSettings();
    manager.requestLocation();
}

void MenuController::quit() {
    // The host may leave this service unset, in which case the click has no effect.
    if (services_.quit) services_.quit();
}

} // namespace zelvane
