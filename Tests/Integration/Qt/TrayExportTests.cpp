// The tray served on a private session bus, read and clicked by a stand-in panel.
#include "DBusMenu.hpp"
#include "EngineFixture.hpp"
#include "MenuController.hpp"
#include "PrivateBus.hpp"
#include "TempDir.hpp"
#include "TrayExport.hpp"

#include <QDBusArgument>
#include <sstream>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

class TrayExportTest : public EngineFixture {
  protected:
    std::unique_ptr<PrivateSessionBus> bus;
    std::shared_ptr<MenuController> controller;
    std::unique_ptr<TrayExport> tray;
    std::vector<std::string> opened; // what the tray asked of the application
    int quits = 0;

    void SetUp() override { displays.add(1).name = "DELL U2720Q"; }
    void TearDown() override {
        tray.reset();
        controller.reset();
        bus.reset();
        EngineFixture::TearDown();
    }

    bool startBus(bool withWatcher) {
        bus = std::make_unique<PrivateSessionBus>(
            ZELVANE_DBUS_DIR "/bus.conf", ZELVANE_DBUS_DIR "/fake_tray.py",
            withWatcher ? "--watcher" : "", "org.zelvane.TrayTest");
        return bus->ready();
    }

    void serve(const std::string& wall = "2026-10-17 21:40") {
        loop.advanceTo(at(wall));
        makeEngine();
        controller = MenuController::create(engine, MenuServices{nullptr, {}, [this] { ++quits; }});
        TrayServices services;
        services.openWindow = [this](std::optional<std::pair<int, int>> point) {
            opened.push_back(point ? "window at " + std::to_string(point->first) + "," +
                                         std::to_string(point->second)
                                   : "window");
        };
        services.openContextMenu = [this](int x, int y) {
            opened.push_back("popup at " + std::to_string(x) + "," + std::to_string(y));
        };
        services.openSlider = [this](int id) { opened.push_back("slider " + std::to_string(id)); };
        services.iconDirectory = ZELVANE_BUILD_RESOURCES "/icons";
        tray = std::make_unique<TrayExport>(bus->bus(), *controller, services);
    }

    QString service() const { return tray->serviceName(); }
    QStringList items() { return bus->value<QStringList>("Items"); }
    QStringList heard() { return bus->value<QStringList>("Heard"); }
    std::string layout() { return bus->value<QString>("Layout", {service()}).toStdString(); }
    std::string ids() { return bus->value<QString>("Ids", {service()}).toStdString(); }
    bool click(const QString& title) { return bus->value<bool>("Click", {service(), title}); }
    std::string dumped() {
        std::ostringstream out;
        dump(controller->menu(), "", out);
        return out.str();
    }
    void require() {
        if (!bus->ready()) {
            if (std::getenv("CI"))
                FAIL() << "the private bus with its stand-in panel did not start";
            GTEST_SKIP() << "no dbus-daemon or python3-dbus";
        }
    }
};

} // namespace

#define REQUIRE_BUS(watcher)                                                                       \
    if (!startBus(watcher)) {                                                                      \
        require();                                                                                 \
        return;                                                                                    \
    }

TEST_F(TrayExportTest, RegistersAtStartAndTheLayoutIsTheMenuWithoutAboutToShow) {
    REQUIRE_BUS(true);
    serve();
    ASSERT_TRUE(pumpUntil([&] { return items().contains(service()); }, 20000));
    EXPECT_TRUE(tray->registered() || pumpUntil([&] { return tray->registered(); }, 20000));
    std::string shown = layout(); // no AboutToShow has been called
    EXPECT_EQ(shown, dumped());
    EXPECT_NE(shown.find("[slider] DELL U2720Q 100%"), std::string::npos);
    EXPECT_EQ(shown.substr(0, 35), "Before bed - 3300K, 98% brightness ");
}

TEST_F(TrayExportTest, AWatcherThatAppearsLaterGetsTheItemAndSoDoesItsSuccessor) {
    REQUIRE_BUS(false);
    serve();
    pumpFor(200);
    EXPECT_FALSE(tray->registered());
    bus->control("StartWatcher");
    ASSERT_TRUE(pumpUntil([&] { return items().contains(service()); }, 20000));
    bus->control("StopWatcher");
    EXPECT_TRUE(pumpUntil([&] { return !tray->registered(); }, 20000));
    bus->control("StartWatcher");
    EXPECT_TRUE(pumpUntil([&] { return items().contains(service()); }, 20000));
}

TEST_F(TrayExportTest, IdsStayTheSameAcrossOpeningsAndRebuilds) {
    REQUIRE_BUS(true);
    serve();
    std::string first = ids();
    EXPECT_FALSE(bus->value<bool>("Open", {service()})); // nothing changed since the start
    bus->control("Close", {service()});
    EXPECT_EQ(ids(), first);

    auto idOf = [](const std::string& listing, const std::string& title) {
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);)
            if (line.substr(line.find(' ') + 1) == title) return std::stoi(line);
        return -1;
    };
    ASSERT_TRUE(click("Turn off for an hour"));
    std::string paused = ids();
    EXPECT_EQ(idOf(paused, "Quit Zelvane"), idOf(first, "Quit Zelvane"));
    EXPECT_EQ(idOf(paused, "Strong (night 1500K)"), idOf(first, "Strong (night 1500K)"));
    EXPECT_NE(idOf(paused, "Turn back on"), -1);
    ASSERT_TRUE(click("Turn back on"));
    EXPECT_EQ(ids(), first);
}

TEST_F(TrayExportTest, ClicksReachTheEngineAndAChangedMenuSaysSo) {
    REQUIRE_BUS(true);
    serve();
    ASSERT_TRUE(click("Turn off for an hour"));
    EXPECT_EQ(store->settings().pausedUntil, loop.now() + 3600.0);
    EXPECT_TRUE(pumpUntil([&] { return heard().contains("LayoutUpdated"); }, 20000));
    EXPECT_NE(layout().find("Turn back on\n"), std::string::npos);

    ASSERT_TRUE(click("Strong (night 1500K)"));
    EXPECT_EQ(store->settings().warmth, Warmth::strong);
    ASSERT_TRUE(click("Dark mode after sunset"));
    EXPECT_FALSE(store->settings().darkModeAtNight);
    EXPECT_NE(layout().find("\nDark mode after sunset\n"), std::string::npos);
    ASSERT_TRUE(click("Quit Zelvane"));
    EXPECT_EQ(quits, 1);

    // A panel draws no slider: a click opens the slider window, which sends the new factor.
    ASSERT_TRUE(click("DELL U2720Q"));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].rfind("slider ", 0), 0u);
    ASSERT_TRUE(bus->value<bool>("Slide", {service(), QString("DELL U2720Q"), 0.5}));
    EXPECT_EQ(store->settings().displayBrightness.at("uuid-1"), 0.5);
    EXPECT_NE(layout().find("[slider] DELL U2720Q 50%"), std::string::npos);
    // Information lines do nothing.
    ASSERT_TRUE(click(QString::fromStdString(controller->menu()[0].title)));
}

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
    for (const auto& c : cases) {
        ASSERT_TRUE(bus->value<bool>("Slide", {service(), QString("DELL U2720Q"), c.sent}));
        EXPECT_EQ(store->settings().displayBrightness.at("uuid-1"), c.stored) << c.sent;
    }
    ASSERT_TRUE(click("Strong (night 1500K)"));
    auto saved = StoredForm::decodeSettings(readText(store->settingsPath()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->warmth, Warmth::strong);
    EXPECT_EQ(saved->displayBrightness.at("uuid-1"), 0.8);
}

TEST_F(TrayExportTest, AnOpenMenuFollowsTheEngineInItsFirstTwoLinesOnly) {
    REQUIRE_BUS(true);
    serve();
    bus->value<bool>("Open", {service()});
    engine->pause(at("2026-10-17 22:40"));
    int statusId = std::stoi(ids());
    QString update = QString("ItemsPropertiesUpdated %1:label=Off until 22:40").arg(statusId);
    EXPECT_TRUE(pumpUntil([&] { return heard().contains(update); }, 20000))
        << heard().join("\n").toStdString();
    EXPECT_NE(layout().find("Turn off for an hour\n"), std::string::npos); // at the next opening
    EXPECT_TRUE(heard().contains("NewIcon"));
    bus->control("Close", {service()});
    EXPECT_NE(layout().find("Turn back on\n"), std::string::npos);
}

TEST_F(TrayExportTest, ALeftClickOpensTheWindowAndTheIconHasAName) {
    REQUIRE_BUS(true);
    serve();
    bus->control("Activate", {service(), 40, 2});
    EXPECT_EQ(opened, std::vector<std::string>{"window at 40,2"});
    EXPECT_EQ(bus->value<QDBusVariant>("ItemProperty", {service(), QString("IconName")})
                  .variant()
                  .toString(),
              "zelvane-sunset-symbolic");
    auto pixmaps = qdbus_cast<QList<IconPixmap>>(
        bus->value<QDBusVariant>("ItemProperty", {service(), QString("IconPixmap")})
            .variant()
            .value<QDBusArgument>());
    ASSERT_EQ(pixmaps.size(), 6);
    EXPECT_EQ(pixmaps[1].width, 22);
    EXPECT_EQ(pixmaps[1].bytes.size(), 22 * 22 * 4);
    EXPECT_EQ(bus->value<QDBusVariant>("ItemProperty", {service(), QString("ItemIsMenu")})
                  .variant()
                  .toBool(),
              false);
}

TEST_F(TrayExportTest, QuittingGivesTheNamesBack) {
    REQUIRE_BUS(true);
    serve();
    QString name = service();
    ASSERT_TRUE(pumpUntil([&] { return items().contains(name); }, 20000));
    tray.reset();
    EXPECT_TRUE(pumpUntil([&] { return !items().contains(name); }, 20000));
}

// Every symbol as a themed icon (all fills: desktops recolour a symbolic icon's fill only) and
// as pixmaps with a light glyph on a dark rim, so that neither a dark nor a light panel hides it.
TEST(TrayIcons, EverySymbolIsAThemedIconAndAPixmapForDarkAndLightPanels) {
    for (std::string symbol : {"sun.max", "sunset", "moon.stars", "sunrise", "pause.circle"}) {
        std::string themed =
            std::string(ZELVANE_RESOURCES "/icons/theme/hicolor/scalable/status/") +
            themedIconName(symbol) + ".svg";
        std::string text = readText(themed);
        ASSERT_FALSE(text.empty()) << themed;
        EXPECT_EQ(text.find("stroke"), std::string::npos) << themed;
        for (int size : {16, 22, 24, 32, 48, 64}) {
            std::string name = symbol + "-" + std::to_string(size) + ".argb";
            std::string bytes =
                readText(std::string(ZELVANE_BUILD_RESOURCES "/icons/pixmaps/") + name);
            ASSERT_EQ(bytes.size(), size_t(size * size * 4)) << name;
            int light = 0, dark = 0, visible = 0;
            for (size_t i = 0; i < bytes.size(); i += 4) {
                auto a = (unsigned char)bytes[i], r = (unsigned char)bytes[i + 1],
                     g = (unsigned char)bytes[i + 2], b = (unsigned char)bytes[i + 3];
                if (a < 128) continue;
                ++visible;
                int luma = (299 * r + 587 * g + 114 * b) / 1000;
                light += luma > 170;
                dark += luma < 60;
            }
            EXPECT_GT(light, visible / 10) << name; // shows on a dark panel
            EXPECT_GT(dark, visible / 10) << name;  // and on a light one
        }
    }
}
