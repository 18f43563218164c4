/*
 * Shows the engine's state as a Qt tray icon with a context menu and sends clicks back to the
 * engine or a service. The menu's aboutToShow signal runs menuNeedsUpdate, which deletes the last
 * build and makes new actions and submenus. In between, the engine's onChange callback runs
 * refresh, which alters only the icon and the texts of the two information lines. Everything
 * shared by these methods sits in parts_, whose QPointers turn null when Qt deletes what they
 * point to. The engine must not be null, since the constructor already reads from it.
 */
#include "Engine.hpp"
#include "MenuController.hpp"
#include "Services.hpp"
#include "SliderItemView.hpp"

#include <QAction>
#include <QCursor>
#include <QFile>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidgetAction>
#include <cmath>
#include <cstdio>
#include <vector>

namespace zelvane {

namespace {

// Warmth::value() is the index, so the names must stay in the order of those values, with one for
// each warmth.
const char* warmthNames[] = {"Gentle", "Medium", "Strong"};

// A value outside the listed phases falls through the switch and is named "Day", in line with the
// "sun.max" that symbolName ends on.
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
    return "Day";
}

// Expects minutes after midnight, not negative: 90 gives "01:30" and 0 gives "00:00".
std::string hoursAndMinutes(int minutes) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", minutes / 60, minutes % 60);
    return text;
}

// Menu titles treat "&" as a mnemonic marker: keep it literal.
QString title(const std::string& text) {
    // "A & B" becomes "A && B", which Qt draws with a single ampersand; dump turns the pair back
    // into one.
    return QString::fromStdString(text).replace("&", "&&");
}

// Prefers the program's own SVG under the resources directory and falls back to an icon of that
// name in the desktop's theme, which may be empty if the theme has none.
QIcon symbolIcon(const std::string& name) {
    QString file =
        QString::fromStdString((resourcesDirectory() / "icons" / (name + ".svg")).string());
    QIcon icon = QFile::exists(file) ? QIcon(file) : QIcon::fromTheme(QString::fromStdString(name));
    icon.setIsMask(true); // monochrome: the panel tints it to suit light and dark themes
    return icon;
}

// A slider in a window of its own at the pointer, for trays that draw the menu themselves and
// show no widget inside an item.
void openSliderWindow(const QString& name, double value, std::function<void(double)> onChange) {
    // A popup closes when the user clicks outside it. It has no parent to delete it, so
    // WA_DeleteOnClose frees it, and the slider view with it if that takes the window as its
    // parent.
    auto* window = new QWidget(nullptr, Qt::Popup);
    window->setAttribute(Qt::WA_DeleteOnClose);
    new SliderItemView(name, value, std::move(onChange), window);
    window->setFixedSize(260, 50);
    window->move(QCursor::pos());
    window->show();
}

} // namespace

// Members are destroyed in reverse order, so the icon goes before the menu that it points to but
// does not own.
struct MenuController::Parts {
    std::shared_ptr<Engine> engine;
    MenuServices services;
    QMenu menu;
    std::unique_ptr<QSystemTrayIcon> icon;
    QPointer<QAction> statusLine, timesLine;
    std::vector<QPointer<QMenu>> submenus; // of the last build; `clear` leaves them alive
    std::string lastSymbol;
};

// With showIcon false no tray icon is made, yet the menu still rebuilds itself on opening and can
// be reached through menu().
MenuController::MenuController(std::shared_ptr<Engine> engine, MenuServices services, bool showIcon)
    : parts_(std::make_unique<Parts>()) {
    parts_->engine = std::move(engine);
    parts_->services = std::move(services);
    // Only the top menu is connected: opening a submenu must not rebuild, as that would delete the
    // submenu while it opens.
    QObject::connect(&parts_->menu, &QMenu::aboutToShow, [this] { menuNeedsUpdate(); });
    if (showIcon) {
        parts_->icon = std::make_unique<QSystemTrayIcon>();
        parts_->icon->setToolTip("Zelvane");
        parts_->icon->setContextMenu(&parts_->menu);
        // A left click opens the same menu.
        QObject::connect(parts_->icon.get(), &QSystemTrayIcon::activated,
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             // Trigger is the plain click; the request for the context menu is
                             // already served by setContextMenu, so other reasons are ignored
                             // here.
                             if (reason == QSystemTrayIcon::Trigger)
                                 parts_->menu.popup(QCursor::pos());
                         });
    }
    // The engine calls this after every change; the controller holds no copy of the night.
    parts_->engine->onChange = [this] { refresh(); };
    // lastSymbol is still empty and symbolName does not return an empty name, so this first call
    // sets the icon's picture before the icon is shown. The two lines do not exist yet and are
    // skipped.
    refresh();
    if (parts_->icon) parts_->icon->show();
}

// The engine may outlive the controller through other owners, so the callback that captures this
// is removed first.
MenuController::~MenuController() {
    if (parts_->engine) parts_->engine->onChange = nullptr;
}

// The menu stays owned by parts_; the caller must not delete it or use it after the controller is
// gone.
QMenu* MenuController::menu() const {
    return &parts_->menu;
}

// Pause is tested first, then preview, and the phase counts only when neither holds. The names
// returned are also the file names that symbolIcon looks for.
std::string MenuController::symbolName() const {
    const Snapshot& snapshot = *parts_->engine->snapshot();
    if (snapshot.pausedUntil) return "pause.circle";
    if (parts_->engine->isPreviewing()) return "moon.stars";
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

// A preview is named before a pause, and both before the phase. Otherwise the line reads, for
// example, "Evening - 3400K, 90% brightness".
std::string MenuController::statusText() const {
    const Engine& engine = *parts_->engine;
    const Snapshot& snapshot = *engine.snapshot();
    if (engine.isPreviewing()) return "Previewing tonight";
    if (snapshot.pausedUntil) return "Off until " + clock(*snapshot.pausedUntil, engine.calendar());
    // Rounds to whole hundreds for display: 3420 / 100 rounds to 34 and is shown as 3400K.
    std::string text = phaseName(snapshot.phase) + " - " +
                       std::to_string(std::lround(snapshot.look.kelvin / 100) * 100) + "K";
    // With a desktop output both cases return here, so no brightness is added to the line.
    if (LookOutput* desktop = engine.desktopOutput()) {
        // The desktop's night light has no brightness; it tints, or the user took it back.
        if (desktop->leftToDesktop())
            return "Night light left to " + desktop->desktop() + " (changed in its settings)";
        return text + " through " + desktop->desktop() + "'s night light";
    }
    // 0.994 shows as 99%, while values from 0.995 up would round to 100% and are left out.
    if (snapshot.look.brightness < 0.995)
        text += ", " + std::to_string(std::lround(snapshot.look.brightness * 100)) + "% brightness";
    return text;
}

// One plan and one calendar serve all three times, so they cannot come from different nights.
std::string MenuController::timesText() const {
    NightPlan plan = parts_->engine->upcomingPlan();
    Calendar calendar = parts_->engine->calendar();
    return "Sunset " + clock(plan.sunset, calendar) + ", bedtime " + clock(plan.bedtime, calendar) +
           ", sunrise " + clock(plan.sunrise, calendar);
}

// Changes texts in place and deletes no action. That matters because a clicked action can change
// the engine, and so lead here, while its own triggered signal is still running.
void MenuController::refresh() {
    std::string symbol = symbolName();
    if (symbol != parts_->lastSymbol) {
        parts_->lastSymbol = symbol;
        if (parts_->icon) parts_->icon->setIcon(symbolIcon(symbol));
    }
    // Both pointers are null before the first build and while menuNeedsUpdate has cleared the old
    // lines, so a call at such a moment skips them.
    if (parts_->statusLine) parts_->statusLine->setText(title(statusText()));
    if (parts_->timesLine) parts_->timesLine->setText(title(timesText()));
}

// Runs just before the menu opens. Old submenus are deleted first, then the old actions, and then
// the items are added in the order in which they appear.
void MenuController::menuNeedsUpdate() {
    QMenu& menu = parts_->menu;
    // `clear` deletes the actions the menu owns, not the submenus parented to it: those go here,
    // or every opening would leave three more behind.
    for (QPointer<QMenu>& submenu : parts_->submenus)
        delete submenu.data();
    // The pointers are null by now; dropping them keeps the list to the submenus of one build.
    parts_->submenus.clear();
    menu.clear();
    Engine& engine = *parts_->engine;
    // Copies, so the build keeps to one set of values while it calls back into the engine.
    const Snapshot snapshot = *engine.snapshot();
    const Settings settings = engine.store().settings();
    // The menu owns the action, and the connection ends with it. The menu in turn belongs to
    // parts_, so the captured this lasts as long as the action does. Without a handler the item is
    // text only.
    auto add = [&](const std::string& text, void (MenuController::*action)()) {
        QAction* item = menu.addAction(title(text));
        if (action)
            QObject::connect(item, &QAction::triggered, [this, action] { (this->*action)(); });
        return item;
    };

    parts_->statusLine = add(statusText(), nullptr);
    parts_->statusLine->setEnabled(false);
    parts_->timesLine = add(timesText(), nullptr);
    parts_->timesLine->setEnabled(false);
    menu.addSeparator();
    // A running pause offers the way back in place of the two ways to start one.
    if (!snapshot.pausedUntil) {
        add("Turn off for an hour", &MenuController::pauseHour);
        add("Turn off until morning", &MenuController::pauseMorning);
    } else {
        add("Turn back on", &MenuController::resume);
    }
    add("Preview tonight", &MenuController::previewTonight)->setEnabled(!engine.isPreviewing());
    menu.addSeparator();
    // The submenu arrives without a parent, and addMenu does not take ownership, so setParent
    // does. Its window flags are passed along because reparenting would otherwise reset them and
    // the submenu would no longer be a popup.
    auto submenu = [&](const char* text, QMenu* content) {
        content->setTitle(text);
        content->setParent(&menu, content->windowFlags());
        menu.addMenu(content);
        parts_->submenus.emplace_back(content);
    };
    submenu("Warmth", warmthMenu(settings.warmth));
    submenu("Bedtime", bedtimeMenu(settings.bedtimeOverride
                                       ? std::optional<int>(int(*settings.bedtimeOverride))
                                       : std::nullopt));
    submenu("Brightness", brightnessMenu());
    menu.addSeparator();
    // The handler hangs on triggered, which setChecked does not emit, so setting the mark here
    // does not flip the setting.
    auto toggle = [&](const char* text, void (MenuController::*action)(), bool on) {
        QAction* item = add(text, action);
        item->setCheckable(true);
        item->setChecked(on);
    };
    toggle("Dark mode after sunset", &MenuController::toggleDarkMode, settings.darkModeAtNight);
    if (engine.keyboard().usable())
        toggle("Dim keyboard at night", &MenuController::toggleKeyboard, settings.dimKeyboard);
    // The service is optional; without it the item is still shown, but unmarked.
    LoginService* login = parts_->services.login;
    toggle("Open at login", &MenuController::toggleLogin,
           login && login->status() == LoginStatus::enabled);
    menu.addSeparator();
    add("Set up Comet extension\u2026", &MenuController::setUpExtension);
    if (snapshot.locationSource != LocationSource::exact)
        add("Allow location for exact sunset", &MenuController::allowLocation);
    menu.addSeparator();
    // QKeySequence::Quit stands for the platform's own quit shortcut.
    add("Quit Zelvane", &MenuController::quit)->setShortcut(QKeySequence::Quit);
}

// Returns a menu without a parent, which the caller must take over, as the submenu helper in
// menuNeedsUpdate does.
QMenu* MenuController::warmthMenu(Warmth current) {
    auto* menu = new QMenu;
    for (Warmth warmth : Warmth::allCases) {
        QAction* item = menu->addAction(
            QString("%1 (night %2K)").arg(warmthNames[warmth.value()]).arg(warmth.nightKelvin()));
        // Stored as a QString because chooseWarmth accepts only that type. The text is passed with
        // its size, so it need not end in a null character.
        item->setData(QString::fromUtf8(warmth.text().data(), int(warmth.text().size())));
        item->setCheckable(true);
        item->setChecked(warmth == current);
        // The item is both sender and captured pointer; the connection goes when the item does, so
        // the pointer is valid whenever this runs.
        QObject::connect(item, &QAction::triggered, [this, item] { chooseWarmth(item); });
    }
    return menu;
}

// An empty override marks "Automatic"; otherwise the item with the same number of minutes is
// marked, or none if the override is not one of those listed.
QMenu* MenuController::bedtimeMenu(std::optional<int> override) {
    auto* menu = new QMenu;
    Engine& engine = *parts_->engine;
    // The title shows the learned bedtime and the number of nights behind it, or the default when
    // nothing has been learned.
    auto learned = SleepLog::typicalBedtime(engine.history(), engine.now(), engine.calendar());
    std::string automatic = learned ? hoursAndMinutes(learned->minutes) + " (from your last " +
                                          std::to_string(learned->nights) + " nights)"
                                    : hoursAndMinutes(Curve::defaultBedtime) + " (default for now)";
    auto add = [&](const std::string& text, int value, bool checked) {
        QAction* item = menu->addAction(title(text));
        item->setData(value);
        item->setCheckable(true);
        item->setChecked(checked);
        QObject::connect(item, &QAction::triggered, [this, item] { chooseBedtime(item); });
    };
    // Automatic is stored as -1, because 0 already means midnight.
    add("Automatic - " + automatic, -1, !override);
    menu->addSeparator();
    // Runs from 1260, "21:00", in steps of 30. At i = 5 it reaches 1410, "23:30"; at i = 6 the
    // remainder brings 1440 back to 0, "00:00"; the last is 120, "02:00".
    for (int i = 0; i < 11; ++i) {
        int minutes = (1260 + 30 * i) % 1440;
        add(hoursAndMinutes(minutes), minutes, override == minutes);
    }
    return menu;
}

// The returned menu has no parent and holds either one slider per online display or a single grey
// line.
QMenu* MenuController::brightnessMenu() {
    auto* menu = new QMenu;
    std::shared_ptr<Engine> engine = parts_->engine;
    DisplayDriver& displays = engine->displays();
    const auto& stored = engine->store().settings().displayBrightness;
    if (LookOutput* desktop = engine->desktopOutput(); desktop && !desktop->takesBrightness()) {
        // Sliders there would do nothing.
        menu->addAction(title("Not available with " + desktop->desktop() + "'s night light"))
            ->setEnabled(false);
        return menu;
    }
    for (DisplayID display : Gamma::onlineDisplays(displays)) {
        QString name = QString::fromStdString(Gamma::name(displays, display));
        auto entry = stored.find(Gamma::uuid(displays, display));
        // Without a stored level the slider starts at 1.0; a stored 0.1 is raised to 0.3, and
        // nothing goes above 1.0.
        double value = std::clamp(entry == stored.end() ? 1.0 : entry->second, 0.3, 1.0);
        // The callback is copied into widgets and connections, so it holds the engine weakly and
        // does nothing once the engine is gone.
        std::weak_ptr<Engine> weak = engine;
        auto onChange = [weak, display](double level) {
            if (auto strong = weak.lock()) strong->setBrightness(level, display);
        };
        // The action belongs to the submenu and takes ownership of its slider widget, so deleting
        // the submenu at the next build frees both.
        auto* item = new QWidgetAction(menu);
        item->setText(title(name.toStdString()));
        item->setDefaultWidget(new SliderItemView(name, value, onChange));
        // A tray that draws the menu itself shows only the text set above; choosing it then opens
        // the same slider in a window.
        QObject::connect(item, &QAction::triggered,
                         [name, value, onChange] { openSliderWindow(name, value, onChange); });
        menu->addAction(item);
    }
    return menu;
}

void MenuController::resume() {
    parts_->engine->resume();
}

// The end of the pause is a fixed instant, 60 * 60 = 3600 seconds from the engine's present time.
void MenuController::pauseHour() {
    parts_->engine->pause(parts_->engine->now() + 3600.0);
}

void MenuController::pauseMorning() {
    parts_->engine->pauseUntilMorning();
}

void MenuController::previewTonight() {
    parts_->engine->preview();
}

// A null sender or an item without data gives an invalid QVariant, which fails the type test. Text
// that fromText does not accept is dropped as well.
void MenuController::chooseWarmth(QAction* sender) {
    QVariant value = sender ? sender->data() : QVariant();
    if (value.typeId() != QMetaType::QString) return;
    if (auto warmth = Warmth::fromText(value.toString().toStdString()))
        parts_->engine->setWarmth(*warmth);
}

void MenuController::chooseBedtime(QAction* sender) {
    QVariant value = sender ? sender->data() : QVariant();
    // The type test is needed because an empty QVariant would convert to 0 and so set midnight.
    if (value.typeId() != QMetaType::Int) return;
    int minutes = value.toInt();
    // Any negative number is passed on as an empty bedtime, meaning automatic; 1290 would set
    // 21:30.
    parts_->engine->setBedtime(minutes < 0 ? std::nullopt : std::optional<int>(minutes));
}

// Qt has already flipped the item's mark by the time this runs, so the new value is taken from the
// stored setting instead.
void MenuController::toggleDarkMode() {
    parts_->engine->setDarkModeAtNight(!parts_->engine->store().settings().darkModeAtNight);
}

void MenuController::toggleKeyboard() {
    parts_->engine->setDimKeyboard(!parts_->engine->store().settings().dimKeyboard);
}

// The present status is asked for at the click, as it may have changed since the menu was built.
void MenuController::toggleLogin() {
    if (LoginService* login = parts_->services.login)
        LoginItem::set(*login, login->status() != LoginStatus::enabled);
}

void MenuController::setUpExtension() {
    if (parts_->services.setUpExtension) parts_->services.setUpExtension();
}

// The cases that a request cannot settle come first and end in the privacy settings. After that
// only a full grant or an undecided status leads to a request.
void MenuController::allowLocation() {
    LocationManager& manager = parts_->engine->location().manager();
    AuthorizationStatus status = manager.authorizationStatus();
    if (status == AuthorizationStatus::denied || status == AuthorizationStatus::restricted ||
        !manager.locationServicesEnabled()) {
        manager.openPrivacySettings();
        return;
    }
    if (parts_->services.bringToFront) parts_->services.bringToFront();
    if (status == AuthorizationStatus::authorizedAlways)
        manager.requestLocation();
    else if (status == AuthorizationStatus::notDetermined)
        manager.requestWhenInUseAuthorization();
}

void MenuController::quit() {
    if (parts_->services.quit) parts_->services.quit();
}

// Writes the menu as indented text, four spaces deeper per submenu. It reads the actions as they
// stand and does not trigger aboutToShow, so the menu has to be built beforehand.
void dump(QMenu* menu, const std::string& indent, std::ostream& out) {
    for (QAction* item : menu->actions()) {
        if (item->isSeparator()) {
            out << indent << "-----\n";
            continue;
        }
        // Sliders are tested before ordinary items, as their value is in the widget; a widget
        // action with another widget is printed like a plain item.
        if (auto* widget = qobject_cast<QWidgetAction*>(item)) {
            if (auto* slider = dynamic_cast<SliderItemView*>(widget->defaultWidget())) {
                out << indent << "[slider] " << slider->title().toStdString() << " "
                    << slider->percentText().toStdString() << "\n";
                continue;
            }
        }
        out << indent << (item->isChecked() ? "[x] " : "")
            << item->text().replace("&&", "&").toStdString()
            << (item->isEnabled() ? "" : "  (grey)") << "\n";
        if (QMenu* submenu = item->menu()) dump(submenu, indent + "    ", out);
    }
}

} // namespace zelvane
