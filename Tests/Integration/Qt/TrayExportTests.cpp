// The tray served on a private session bus from the event loop, read and clicked by a
// stand-in panel; what each kind of panel draws of its icon.
#include "Contrast.hpp"
#include "EngineFixture.hpp"
#include "MenuController.hpp"
#include "QtDBusMenu.hpp"
#include "StandInBus.hpp"
#include "TempDir.hpp"
#include "TrayExport.hpp"
#include "TrayIcon.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <fstream>
#include <regex>
#include <sstream>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

// The fixture plays two sides at once: the tray under test on the private bus, and the panel,
// reached through bus->value and bus->control. A test calls REQUIRE_BUS, then serve, then acts as
// the panel and checks the store, the opened and tokens lists or the quit count. Two clocks are at
// work: `events` runs the D-Bus traffic in real time, while the inherited `loop` holds the
// engine's time, which the tests set by hand.
class TrayExportTest : public EngineFixture {
  protected:
    // Declared before the bus that is built on it, so it is destroyed after it.
    EventLoop events;
    std::unique_ptr<StandInBus> bus;
    // The tray is built from a reference to this controller, so the controller is released after
    // the tray.
    std::shared_ptr<MenuController> controller;
    std::unique_ptr<TrayExport> tray;
    std::vector<std::string> opened; // what the tray asked of the application
    std::vector<std::string> tokens; // the activation tokens handed over
    int quits = 0;

    // The one display gives the menu its one slider. Tests find the item by this name and the
    // stored factor under "uuid-1".
    void SetUp() override { displays.add(1).name = "DELL U2720Q"; }
    // Takes things down in the reverse order of their making: the tray was built on the bus
    // connection and the controller, and the controller on the engine that the base fixture holds.
    void TearDown() override {
        tray.reset();
        controller.reset();
        bus.reset();
        EngineFixture::TearDown();
    }

    bool startBus(bool withWatcher) {
        bus = std::make_unique<StandInBus>(events, ZELVANE_DBUS_DIR "/bus.conf",
                                           ZELVANE_DBUS_DIR "/fake_tray.py",
                                           withWatcher ? "--watcher" : "", "org.zelvane.TrayTest");
        return bus->ready();
    }

    // Needs startBus first, as it uses the bus connection. The wall time decides what the menu and
    // icon show: the default evening hour gives the "Before bed" status line and the sunset icon
    // that the tests expect.
    void serve(const std::string& wall = "2026-10-17 21:40") {
        // The clock is set before the engine is made, so that the engine's first state already
        // belongs to this hour.
        loop.advanceTo(at(wall));
        makeEngine();
        controller = MenuController::create(engine, MenuServices{nullptr, {}, [this] { ++quits; }});
        TrayServices services;
        // The point is optional: a click at 40,2 is recorded as "window at 40,2", a request
        // without a position as plain "window".
        services.openWindow = [this](std::optional<std::pair<int, int>> point) {
            opened.push_back(point ? "window at " + std::to_string(point->first) + "," +
                                         std::to_string(point->second)
                                   : "window");
        };
        services.openContextMenu = [this](int x, int y) {
            opened.push_back("popup at " + std::to_string(x) + "," + std::to_string(y));
        };
        services.openSlider = [this](int id) { opened.push_back("slider " + std::to_string(id)); };
        services.provideActivationToken = [this](std::string token) { tokens.push_back(token); };
        services.iconDirectory = ZELVANE_BUILD_RESOURCES "/icons";
        tray = std::make_unique<TrayExport>(bus->bus(), *controller, services);
    }

    // Hides the free function of the same name, hence the qualified call. It runs `events`, so the
    // engine's own clock stays where the test put it.
    bool pumpUntil(const std::function<bool()>& condition, int timeoutMs = 30000) {
        return zelvane::testing::pumpUntil(events, condition, timeoutMs);
    }
    // runPast takes seconds: 200 ms becomes 0.2.
    void pumpFor(int milliseconds) { runPast(events, milliseconds / 1000.0); }

    // Goes through the tray, so it needs serve() first and cannot be used after tray.reset(); a
    // test that needs the name later copies it.
    const std::string& service() const { return tray->serviceName(); }
    std::vector<std::string> items() { return bus->value<std::vector<std::string>>("Items"); }
    // The signals the panel has received so far, as text such as "LayoutUpdated 7", the form the
    // tests search for.
    std::vector<std::string> heard() { return bus->value<std::vector<std::string>>("Heard"); }
    std::string heardText() {
        std::string text;
        for (const std::string& signal : heard())
            text += signal + "\n";
        return text;
    }
    std::string layout() { return bus->value<std::string>("Layout", service()); }
    // One item per line, the id, a space and the title; the first line is the status line.
    std::string ids() { return bus->value<std::string>("Ids", service()); }
    bool click(const std::string& title) { return bus->value<bool>("Click", service(), title); }
    bool slide(const std::string& title, double value) {
        return bus->value<bool>("Slide", service(), title, value);
    }
    std::string dumped() {
        std::ostringstream out;
        dump(controller->menu(), "", out);
        return out.str();
    }
    // The dump as a panel shows the menu: each slider as an item labelled with its value.
    std::string shownByPanels() {
        return std::regex_replace(dumped(), std::regex(R"(\[slider\] (.*) (\d+)%)"),
                                  "$1 \u2014 $2 %");
    }
    DBus::Variant itemProperty(const char* name) {
        return bus->value<DBus::Variant>("ItemProperty", service(), std::string(name));
    }
    // A property of another type comes back as an empty T, so a test fails on its comparison
    // instead of on an exception. Where T{} is itself the expected value, compare the Variant
    // instead.
    template <class T> T itemProperty(const char* name) {
        DBus::Variant value = itemProperty(name);
        const T* held = std::get_if<T>(&value);
        return held ? *held : T{};
    }
    // FAIL and GTEST_SKIP return from the function they stand in, so they end this one and not the
    // test; the macro below adds the return that does. On CI a missing bus is a failure, so that
    // the tests cannot drop out unnoticed there.
    void require() {
        if (!bus->ready()) {
            if (std::getenv("CI"))
                FAIL() << "the private bus with its stand-in panel did not start";
            GTEST_SKIP() << "no dbus-daemon or python3-dbus";
        }
    }
};

} // namespace

// A macro and not a function, because its return has to leave the test body itself.
#define REQUIRE_BUS(watcher)                                                                       \
    if (!startBus(watcher)) {                                                                      \
        require();                                                                                 \
        return;                                                                                    \
    }

TEST_F(TrayExportTest, RegistersAtStartAndTheLayoutIsTheMenuWithoutAboutToShow) {
    REQUIRE_BUS(true);
    serve();
    // Items is the watcher's own list, so this proves that the registration arrived and not just
    // that the tray sent it.
    ASSERT_TRUE(pumpUntil([&] { return contains(items(), service()); }, 20000));
    // The watcher can list the item before its answer has reached the tray, so the tray's own view
    // may need a few more turns of the loop.
    EXPECT_TRUE(tray->registered() || pumpUntil([&] { return tray->registered(); }, 20000));
    std::string shown = layout(); // no AboutToShow has been called
    EXPECT_EQ(shown, shownByPanels());
    // The indentation places the display one level down, inside a submenu. Its factor of 1.0 is
    // shown as 100 %.
    EXPECT_NE(shown.find("\n    DELL U2720Q \u2014 100 %\n"), std::string::npos) << shown;
    // Compares just the first 35 characters, the exact length of the expected text, and leaves the
    // rest of the status line open.
    EXPECT_EQ(shown.substr(0, 35), "Before bed - 3300K, 98% brightness ");
}

TEST_F(TrayExportTest, AWatcherThatAppearsLaterGetsTheItemAndSoDoesItsSuccessor) {
    REQUIRE_BUS(false);
    serve();
    // Gives the tray time to try; without it the next check would pass merely because nothing had
    // run yet.
    pumpFor(200);
    EXPECT_FALSE(tray->registered());
    bus->control("StartWatcher");
    ASSERT_TRUE(pumpUntil([&] { return contains(items(), service()); }, 20000));
    bus->control("StopWatcher");
    // The loss must be noticed before the next watcher starts, or the second registration could
    // not be told from the first.
    EXPECT_TRUE(pumpUntil([&] { return !tray->registered(); }, 20000));
    bus->control("StartWatcher");
    EXPECT_TRUE(pumpUntil([&] { return contains(items(), service()); }, 20000));
}

TEST_F(TrayExportTest, IdsStayTheSameAcrossOpeningsAndRebuilds) {
    REQUIRE_BUS(true);
    serve();
    std::string first = ids();
    // Open returns whether the panel has to fetch the layout again.
    EXPECT_FALSE(bus->value<bool>("Open", service())); // nothing changed since the start
    bus->control("Close", service());
    EXPECT_EQ(ids(), first);

    // Looks up a title in lines such as "12 Quit Zelvane": the text after the first space is
    // compared whole, and stoi stops at that space, giving 12. A title that is not listed gives
    // -1, which is why -1 can stand for "absent" below.
    auto idOf = [](const std::string& listing, const std::string& title) {
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);)
            if (line.substr(line.find(' ') + 1) == title) return std::stoi(line);
        return -1;
    };
    // Pausing rebuilds the menu with "Turn back on" in it. Items present before and after must
    // keep their ids, since a panel refers to them by id alone.
    ASSERT_TRUE(click("Turn off for an hour"));
    std::string paused = ids();
    EXPECT_EQ(idOf(paused, "Quit Zelvane"), idOf(first, "Quit Zelvane"));
    EXPECT_EQ(idOf(paused, "Strong (night 1500K)"), idOf(first, "Strong (night 1500K)"));
    EXPECT_NE(idOf(paused, "Turn back on"), -1);
    ASSERT_TRUE(click("Turn back on"));
    // The whole listing is compared, so an item that left the menu during the pause has to return
    // with its old id and not a fresh one.
    EXPECT_EQ(ids(), first);
}

TEST_F(TrayExportTest, ClicksReachTheEngineAndAChangedMenuSaysSo) {
    REQUIRE_BUS(true);
    serve();
    ASSERT_TRUE(click("Turn off for an hour"));
    // Exact equality works because pumping `events` does not move the engine's clock.
    EXPECT_EQ(store->settings().pausedUntil, loop.now() + 3600.0);
    EXPECT_TRUE(pumpUntil([&] { return contains(heard(), "LayoutUpdated"); }, 20000));
    EXPECT_NE(layout().find("Turn back on\n"), std::string::npos);

    ASSERT_TRUE(click("Strong (night 1500K)"));
    EXPECT_EQ(store->settings().warmth, Warmth::strong);
    ASSERT_TRUE(click("Dark mode after sunset"));
    EXPECT_FALSE(store->settings().darkModeAtNight);
    // The newline right before the title means that the line holds nothing else, so no check mark
    // is left in front of it.
    EXPECT_NE(layout().find("\nDark mode after sunset\n"), std::string::npos);
    ASSERT_TRUE(click("Quit Zelvane"));
    EXPECT_EQ(quits, 1);

    // A panel draws no slider: a click opens the slider window, which sends the new factor.
    ASSERT_TRUE(click("DELL U2720Q \u2014 100 %"));
    ASSERT_EQ(opened.size(), 1u);
    // rfind with position 0 tests for a prefix, so the display's id stays open.
    EXPECT_EQ(opened[0].rfind("slider ", 0), 0u);
    // The label still says 100 %, since opening the slider window changes no value.
    ASSERT_TRUE(slide("DELL U2720Q \u2014 100 %", 0.5));
    EXPECT_EQ(store->settings().displayBrightness.at("uuid-1"), 0.5);
    EXPECT_NE(layout().find("DELL U2720Q \u2014 50 %\n"), std::string::npos);
    // Information lines do nothing.
    ASSERT_TRUE(click(controller->menu()[0].title));
}

// The cases build on each other: the first stores 0.5, which NaN and both infinities must then
// leave alone. Finite values outside the range are clamped instead, 7.0 to 1.0 and -2.0 to 0.3,
// and the last case shows that normal values still get through.
TEST_F(TrayExportTest, ASliderEventThatIsNotANumberIsRefusedAndLaterChoicesAreSaved) {
    REQUIRE_BUS(true);
    serve();
    const struct {
        double sent;
        double stored;
    } cases[] = {
        {0.5, 0.5}, {std::nan(""), 0.5}, {INFINITY, 0.5}, {-INFINITY, 0.5},
        {7.0, 1.0}, {-2.0, 0.3},         {0.8, 0.8},
    };
    double shown = 1.0; // the item's label carries its value
    for (const auto& c : cases) {
        std::string label = "DELL U2720Q \u2014 " + std::to_string(std::lround(shown * 100)) + " %";
        // The event itself is still answered as delivered for a refused number; the refusal shows
        // in the stored value.
        ASSERT_TRUE(slide(label, c.sent));
        EXPECT_EQ(store->settings().displayBrightness.at("uuid-1"), c.stored) << c.sent;
        shown = c.stored;
    }
    ASSERT_TRUE(click("Strong (night 1500K)"));
    // Reads the file and not the store's memory: a number that cannot be written as valid settings
    // would show here, as a file that fails to decode.
    auto saved = StoredForm::decodeSettings(readText(store->settingsPath()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->warmth, Warmth::strong);
    EXPECT_EQ(saved->displayBrightness.at("uuid-1"), 0.8);
}

TEST_F(TrayExportTest, AnOpenMenuFollowsTheEngineInItsFirstTwoLinesOnly) {
    REQUIRE_BUS(true);
    serve();
    bus->value<bool>("Open", service());
    // Pauses through the engine and not by a click, so the change reaches the open menu from
    // outside.
    engine->pause(at("2026-10-17 22:40"));
    // stoi reads the number at the start of the listing, which is the id of the first line, the
    // status line.
    int statusId = std::stoi(ids());
    // With id 3 the text is "ItemsPropertiesUpdated 3:label=Off until 22:40": the label is updated
    // in place, without a new layout.
    std::string update =
        "ItemsPropertiesUpdated " + std::to_string(statusId) + ":label=Off until 22:40";
    EXPECT_TRUE(pumpUntil([&] { return contains(heard(), update); }, 20000)) << heardText();
    // The other items wait while the menu is open, so that they do not move under the pointer;
    // Close below lets the rebuilt menu through.
    EXPECT_NE(layout().find("Turn off for an hour\n"), std::string::npos); // at the next opening
    EXPECT_TRUE(contains(heard(), "NewIcon"));
    bus->control("Close", service());
    EXPECT_NE(layout().find("Turn back on\n"), std::string::npos);
}

TEST_F(TrayExportTest, ALeftClickOpensTheWindowAndTheIconHasAName) {
    REQUIRE_BUS(true);
    serve();
    bus->control("Activate", service(), 40, 2);
    EXPECT_EQ(opened, std::vector<std::string>{"window at 40,2"});
    EXPECT_EQ(itemProperty<std::string>("IconName"), "zelvane-sunset");
    auto pixmaps = itemProperty<std::vector<DBus::IconPixmap>>("IconPixmap");
    ASSERT_EQ(pixmaps.size(), 6u);
    // The second of the six sizes is 22 pixels, with four bytes to a pixel: 22 * 22 * 4 = 1936.
    EXPECT_EQ(pixmaps[1].width, 22);
    EXPECT_EQ(pixmaps[1].bytes.size(), 22u * 22 * 4);
    // Compared as a Variant, because the typed helper returns false for a missing bool too and
    // would hide the absence.
    DBus::Variant isMenu = itemProperty("ItemIsMenu");
    EXPECT_EQ(isMenu, DBus::Variant(false));
    // Plasma's token reaches the application for the window it opens next.
    bus->control("ProvideXdgActivationToken", service(), std::string("token-1"));
    EXPECT_EQ(tokens, std::vector<std::string>{"token-1"});
}

TEST_F(TrayExportTest, QuittingGivesTheNamesBack) {
    REQUIRE_BUS(true);
    serve();
    // A copy, as service() reads from the tray that is reset below.
    std::string name = service();
    ASSERT_TRUE(pumpUntil([&] { return contains(items(), name); }, 20000));
    tray.reset();
    EXPECT_TRUE(pumpUntil([&] { return !contains(items(), name); }, 20000));
}

// Panels warn of each property they do not handle and cannot deliver a shortcut: what a panel
// gets holds only the standard properties libdbusmenu-qt and libdbusmenu-gtk handle, in the
// layout and in the updates alike; the windows get the slider's value by naming it.
TEST_F(TrayExportTest, APanelGetsOnlyThePropertiesItHandles) {
    REQUIRE_BUS(true);
    serve();
    const std::vector<std::string> handled{"type",        "label",        "enabled",
                                           "visible",     "icon-name",    "icon-data",
                                           "toggle-type", "toggle-state", "children-display"};
    std::vector<std::string> names =
        bus->value<std::vector<std::string>>("PropertyNames", service());
    // An empty list would pass the loop below without checking a thing.
    ASSERT_TRUE(contains(names, "label"));
    for (const std::string& name : names)
        EXPECT_TRUE(contains(handled, name)) << name;
    ASSERT_TRUE(slide("DELL U2720Q \u2014 100 %", 0.8));
    // Waits for the slider's update to arrive, so that the loop over the signals has an update to
    // look at.
    ASSERT_TRUE(
        pumpUntil([&] { return heardText().find("\u2014 80 %") != std::string::npos; }, 20000))
        << heardText();
    for (const std::string& signal : heard())
        EXPECT_EQ(signal.find("x-zelvane"), std::string::npos) << signal;

    // What a window reads, with QtDBus as the window does.
    registerDBusMenuTypes();
    // A named connection of its own, so that the window's side can be closed at the end without
    // touching the tray's.
    QDBusConnection window =
        QDBusConnection::connectToBus(QString::fromStdString(bus->address()), "zelvane-window");
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromStdString(service()), TrayExport::menuPath,
                                       "com.canonical.dbusmenu", "GetLayout");
    // Parent 0 is the root and depth -1 the whole tree. Naming the properties is what brings the
    // slider's value along.
    call << 0 << -1 << windowMenuPropertyNames();
    // Asynchronous, because the tray answers from this same thread; a blocking call would keep it
    // from answering.
    QDBusPendingCall pending = window.asyncCall(call);
    ASSERT_TRUE(pumpUntil(
        [&] {
            // Two loops have to turn: pumpUntil runs the tray's, and this line runs Qt's, which
            // takes in the reply.
            QCoreApplication::processEvents();
            return pending.isFinished();
        },
        20000));
    // GetLayout answers with the revision first and the layout second, hence index 1.
    Menu menu = menuOfLayout(
        qdbus_cast<DBusMenuLayout>(pending.reply().arguments().at(1).value<QDBusArgument>()));
    QDBusConnection::disconnectFromBus("zelvane-window");
    auto brightness = std::find_if(menu.begin(), menu.end(),
                                   [](const MenuItem& item) { return item.title == "Brightness"; });
    ASSERT_NE(brightness, menu.end());
    ASSERT_EQ(brightness->submenu.size(), 1u);
    EXPECT_EQ(brightness->submenu[0].kind, MenuItem::Kind::slider);
    EXPECT_EQ(brightness->submenu[0].title, "DELL U2720Q");
    // The window gets the factor itself and not the rounded percentage of the label.
    EXPECT_EQ(brightness->submenu[0].value, 0.8);
}

// Plasma fills a submenu only as it opens, placed at its empty size: each opening tells the
// panel that every submenu changed, so that it fetches them before they open.
TEST_F(TrayExportTest, EveryOpeningRefreshesTheSubmenus) {
    REQUIRE_BUS(true);
    serve();
    bus->value<bool>("Open", service());
    std::vector<std::string> submenus;
    std::istringstream lines(ids());
    for (std::string line; std::getline(lines, line);) {
        std::string title = line.substr(line.find(' ') + 1);
        // The ids are looked up by title, as they are not fixed numbers.
        if (title == "Warmth" || title == "Bedtime" || title == "Brightness")
            submenus.push_back(line.substr(0, line.find(' ')));
    }
    // Without this count a renamed submenu would just drop out of the loop below.
    ASSERT_EQ(submenus.size(), 3u);
    for (const std::string& id : submenus)
        EXPECT_TRUE(pumpUntil([&] { return contains(heard(), "LayoutUpdated " + id); }, 20000))
            << id;
}

namespace {

// An image as its pixels.
std::vector<Pixel> pixelsOf(const QImage& source) {
    // ARGB32 holds colours that are not multiplied by alpha. The result runs row by row from the
    // top left, as red, green, blue and then alpha, each from 0 to 255, the same form the other
    // readers here produce.
    QImage image = source.convertToFormat(QImage::Format_ARGB32);
    std::vector<Pixel> pixels;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            QRgb rgb = image.pixel(x, y);
            pixels.push_back({{double(qRed(rgb)), double(qGreen(rgb)), double(qBlue(rgb))},
                              double(qAlpha(rgb))});
        }
    return pixels;
}

// The name looked up by GTK in the item's theme folder, as GTK panels do, drawn at 22 pixels
// and, where the panel recolours symbolic icons, in its text colour; with the file it found.
std::pair<std::vector<Pixel>, std::string> drawnByGtk(const QString& themePath, const QString& name,
                                                      bool recolour,
                                                      const std::string& textColour) {
    // Holds the script's output file; it must live until the bytes have been read.
    TempDir temp;
    std::string output = (temp / "icon.rgba").string();
    auto run =
        runProgram("/usr/bin/python3 " + zelvane::testing::quoted(ZELVANE_GTK_ICON) + " " +
                   zelvane::testing::quoted(themePath.toStdString()) + " " +
                   zelvane::testing::quoted(name.toStdString()) + " 22 " +
                   (recolour ? "recolour " : "plain ") + zelvane::testing::quoted(textColour) +
                   " " + zelvane::testing::quoted(output) + " 2>&1");
    std::string bytes = readText(output);
    std::vector<Pixel> pixels;
    // Four bytes to a pixel, in the order red, green, blue, alpha. The i + 3 bound leaves out an
    // incomplete pixel at the end, and a missing icon shows up as too few pixels.
    for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
        // The cast matters where char is signed: byte 0xff would otherwise become -1 instead of
        // 255.
        auto at = [&](size_t k) { return double((unsigned char)bytes[i + k]); };
        pixels.push_back({{at(0), at(1), at(2)}, at(3)});
    }
    // The script names the file it found on its first line; output after that is left out.
    return {pixels, run.output.substr(0, run.output.find('\n'))};
}

} // namespace

// What the item offers, as each kind of panel turns it into an image, stands out from a dark
// and from a light panel by at least 3:1.
TEST_F(TrayExportTest, EveryKindOfPanelShowsTheIconOnDarkAndLightThemes) {
    REQUIRE_BUS(true);
    serve();
    QString name = QString::fromStdString(itemProperty<std::string>("IconName"));
    QString themePath = QString::fromStdString(itemProperty<std::string>("IconThemePath"));
    auto pixmaps = itemProperty<std::vector<DBus::IconPixmap>>("IconPixmap");
    ASSERT_FALSE(name.isEmpty());
    const Colour dark = Colour::hex(0x202020), light = Colour::hex(0xf0f0f0);
    struct Host {
        const char* kind;
        // The background is passed in so that a host which recolours can choose its text colour by
        // it; the others ignore it.
        std::function<std::vector<Pixel>(const Colour& background)> draw;
    };
    const Host hosts[] = {
        {"a GTK host that does not recolour (waybar)",
         [&](const Colour&) {
             auto [pixels, file] = drawnByGtk(themePath, name, false, "#000000");
             // Found in the item's own folder, a theme GTK can search.
             EXPECT_EQ(file.rfind(themePath.toStdString() + "/hicolor/", 0), 0u) << file;
             return pixels;
         }},
        {"a host that recolours symbolic icons in its text colour (Xfce)",
         [&](const Colour& background) {
             // Compares addresses, not colours. It works because the loop below hands on `dark`
             // and `light` themselves; with a copy the choice would fall on the dark text both
             // times.
             return drawnByGtk(themePath, name, true, &background == &dark ? "#eeeeee" : "#222222")
                 .first;
         }},
        {"a Qt host that looks the name up in the item's folder (LXQt, Plasma)",
         [&](const Colour&) {
             QStringList paths = QIcon::themeSearchPaths();
             QString theme = QIcon::themeName();
             // The item's folder goes first, so that it wins over an installed theme. These
             // settings are global to the process, so the old ones are put back after the icon has
             // been drawn and before another host or test looks one up.
             QIcon::setThemeSearchPaths(QStringList{themePath} + paths);
             QIcon::setThemeName("hicolor");
             QImage image = QIcon::fromTheme(name).pixmap(22, 22).toImage();
             QIcon::setThemeSearchPaths(paths);
             QIcon::setThemeName(theme);
             return pixelsOf(image);
         }},
        {"a host with no theme access, drawing the pixmaps",
         [&](const Colour&) {
             std::vector<Pixel> pixels;
             for (const DBus::IconPixmap& pixmap : pixmaps) {
                 // Takes just the pixmap that fits the 22 pixel panel; if none does, the result is
                 // empty and the size check below fails.
                 if (pixmap.width != 22) continue;
                 for (std::size_t i = 0; i + 3 < pixmap.bytes.size(); i += 4) {
                     // Pixmaps carry alpha first: the bytes ff 20 40 60 become red 32, green 64,
                     // blue 96 with alpha 255.
                     auto at = [&](std::size_t k) { return double(pixmap.bytes[i + k]); };
                     pixels.push_back({{at(1), at(2), at(3)}, at(0)});
                 }
             }
             return pixels;
         }},
    };
    for (const Host& host : hosts) {
        SCOPED_TRACE(host.kind);
        for (const Colour* background : {&dark, &light}) {
            std::vector<Pixel> pixels = host.draw(*background);
            // 22 * 22 = 484 pixels at least, so that an icon which was not found or drawn fails
            // here and not in the contrast sum.
            ASSERT_GE(pixels.size(), 22u * 22u);
            EXPECT_GE(glyphContrast(pixels, *background), 3.0)
                << (background == &dark ? "on #202020" : "on #f0f0f0");
        }
    }
}

// Every symbol's icon in the item's theme (as GTK and Qt find and draw it) and as pixmaps, each
// reading on dark and light panels: the drawing is light, its rim dark.
TEST(TrayIcons, EverySymbolReadsOnDarkAndLightPanelsInTheThemeAndAsPixmaps) {
    const Colour dark = Colour::hex(0x202020), light = Colour::hex(0xf0f0f0);
    QStringList paths = QIcon::themeSearchPaths();
    QString theme = QIcon::themeName();
    // Here Qt reads the theme from the source resources, while the GTK part below reads the built
    // ones, so both copies are covered.
    QIcon::setThemeSearchPaths({ZELVANE_RESOURCES "/icons/theme"});
    QIcon::setThemeName("hicolor");
    for (std::string symbol : {"sun.max", "sunset", "moon.stars", "sunrise", "pause.circle"}) {
        SCOPED_TRACE(symbol);
        QIcon themed = QIcon::fromTheme(QString::fromStdString(TrayIcon::name(symbol)));
        ASSERT_FALSE(themed.isNull());
        for (int size : TrayIcon::pixmapSizes) {
            std::string name = symbol + "-" + std::to_string(size) + ".argb";
            std::string bytes =
                readText(std::string(ZELVANE_BUILD_RESOURCES "/icons/pixmaps/") + name);
            // The size must match exactly, for instance 1936 bytes at 22 pixels; the loop below
            // relies on a multiple of four.
            ASSERT_EQ(bytes.size(), size_t(size * size * 4)) << name;
            std::vector<Pixel> pixmap;
            for (size_t i = 0; i < bytes.size(); i += 4) {
                // Alpha is byte 0 here too, unlike in the output of the GTK script.
                auto at = [&](size_t k) { return double((unsigned char)bytes[i + k]); };
                pixmap.push_back({{at(1), at(2), at(3)}, at(0)});
            }
            std::vector<Pixel> drawn = pixelsOf(themed.pixmap(size, size).toImage());
            for (const Colour* background : {&dark, &light}) {
                EXPECT_GE(glyphContrast(pixmap, *background), 3.0) << name;
                EXPECT_GE(glyphContrast(drawn, *background), 3.0) << size;
            }
        }
        auto [gtk, file] = drawnByGtk(ZELVANE_BUILD_RESOURCES "/icons/theme",
                                      QString::fromStdString(TrayIcon::name(symbol)), false, "");
        // The path proves that GTK took the scalable drawing from the theme and not a fallback
        // from elsewhere.
        EXPECT_NE(file.find("/hicolor/scalable/status/"), std::string::npos) << file;
        for (const Colour* background : {&dark, &light})
            EXPECT_GE(glyphContrast(gtk, *background), 3.0);
    }
    QIcon::setThemeSearchPaths(paths);
    QIcon::setThemeName(theme);
}
