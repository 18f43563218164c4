// KDE Plasma's night light: kwinrc edited in place, and a stand-in for KWin's night-light object
// on a private session bus that records preview calls and the ConfigChanged signals it hears.
#include "DesktopNightLight.hpp"
#include "EngineFixture.hpp"
#include "Gio.hpp"
#include "KConfigText.hpp"
#include "KWinNightLight.hpp"
#include "PrivateSession.hpp"
#include "ScreenBackend.hpp"

#include <chrono>
#include <gmock/gmock.h>
#include <thread>

using namespace zelvane;
using namespace zelvane::testing;
using ::testing::HasSubstr;

TEST(KConfigText, EditsOneEntryAndLeavesEveryOtherByteAsItWas) {
    const std::string file = "# written by hand\n[Compositing]\nBackend=OpenGL\n\n"
                             "[NightColor]\nActive=false\n# my evening\nNightTemperature=3000\n\n"
                             "[Plugins]\nblurEnabled=true";
    struct Case {
        const char* name;
        std::string text;
        const char* key;
        std::optional<std::string> value;
        std::string expected;
    } cases[] = {
        {"replace", file, "Active", "true",
         "# written by hand\n[Compositing]\nBackend=OpenGL\n\n[NightColor]\nActive=true\n"
         "# my evening\nNightTemperature=3000\n\n[Plugins]\nblurEnabled=true"},
        {"add after the group's last entry", file, "Mode", "Constant",
         "# written by hand\n[Compositing]\nBackend=OpenGL\n\n[NightColor]\nActive=false\n"
         "# my evening\nNightTemperature=3000\nMode=Constant\n\n[Plugins]\nblurEnabled=true"},
        {"remove", file, "NightTemperature", std::nullopt,
         "# written by hand\n[Compositing]\nBackend=OpenGL\n\n[NightColor]\nActive=false\n"
         "# my evening\n\n[Plugins]\nblurEnabled=true"},
        {"a new group at the end, after a last line without newline", "[Plugins]\nblur=true",
         "Active", "true", "[Plugins]\nblur=true\n\n[NightColor]\nActive=true\n"},
        {"a group that ends the file without newline", "[NightColor]\nActive=false", "Mode",
         "Constant", "[NightColor]\nActive=false\nMode=Constant\n"},
        {"an empty file", "", "Active", "true", "[NightColor]\nActive=true\n"},
        {"removing what is not there", file, "Mode", std::nullopt, file},
        {"a key that only starts the same", "[NightColor]\nActiveX=1\n", "Active", "true",
         "[NightColor]\nActiveX=1\nActive=true\n"},
    };
    for (const Case& c : cases) {
        KConfigText text(c.text);
        text.set("NightColor", c.key, c.value);
        EXPECT_EQ(text.text(), c.expected) << c.name;
        EXPECT_EQ(KConfigText(text.text()).value("NightColor", c.key), c.value) << c.name;
    }
    EXPECT_EQ(KConfigText(file).value("Compositing", "Backend"), "OpenGL");
    EXPECT_EQ(KConfigText(file).value("Compositing", "Active"), std::nullopt);
}

namespace {

// kwinrc as a user's Plasma leaves it, with groups and comments that must survive.
const std::string userKwinrc = "# KWin's settings\n[Desktops]\nNumber=2\nRows=1\n\n"
                               "[NightColor]\n# the user's own\nActive=true\nMode=Location\n"
                               "LatitudeFixed=40.4\n\n[Wayland]\nInputMethod[$e]=\n";

} // namespace

class KWinNightLightTest : public EngineFixture, public ::testing::WithParamInterface<const char*> {
  protected:
    PrivateSession& session = sharedSession();
    std::unique_ptr<ChildProcess> kwin;
    std::filesystem::path kwinrc = session.config() / "kwinrc";
    std::filesystem::path saved = temp / "Zelvane/kwin-night-color";
    KWinNightLight::Interface interface = std::string(GetParam()) == "kwin6"
                                              ? KWinNightLight::Interface::plasma6
                                              : KWinNightLight::Interface::plasma5;

    void SetUp() override {
        if (!session.ready() || !gio()) {
            if (std::getenv("CI")) FAIL() << "no private session bus";
            GTEST_SKIP() << "needs dbus-daemon and GLib";
        }
        writeText(kwinrc, userKwinrc);
        kwin = std::make_unique<ChildProcess>(session.environment() + " /usr/bin/python3 " +
                                              ZELVANE_DBUS_DIR "/fake_desktop.py " + GetParam());
        ASSERT_TRUE(waitFor([&] { return callsText().has_value(); }))
            << "the stand-in did not start";
    }
    void TearDown() override {
        EngineFixture::TearDown();
        kwin.reset();
    }

    // The stand-in's record, in GVariant's text form.
    std::optional<std::string> callsText() {
        auto reply = callSession("org.zelvane.Test", "/control", "org.zelvane.Test", "Calls", "()");
        if (!reply) return std::nullopt;
        return printVariant(reply->get());
    }
    bool heard(const std::string& call) {
        return waitFor(
            [&] { return callsText().value_or("").find("'" + call + "'") != std::string::npos; });
    }
    // Waits for a condition with a generous ceiling.
    template <class Condition> bool waitFor(Condition condition) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
};

INSTANTIATE_TEST_SUITE_P(Plasma, KWinNightLightTest, ::testing::Values("kwin6", "kwin5"));

TEST_P(KWinNightLightTest, TheLookGoesIntoKwinrcAndKWinIsToldWhichEntriesChanged) {
    KWinNightLight nightLight(interface, kwinrc, saved);
    nightLight.write({2712.4, 0.8}, {});
    EXPECT_EQ(readText(kwinrc), "# KWin's settings\n[Desktops]\nNumber=2\nRows=1\n\n"
                                "[NightColor]\n# the user's own\nActive=true\nMode=Constant\n"
                                "LatitudeFixed=40.4\nNightTemperature=2712\n\n[Wayland]\n"
                                "InputMethod[$e]=\n");
    EXPECT_TRUE(heard("ConfigChanged NightColor Mode,NightTemperature"))
        << callsText().value_or("-");
    EXPECT_TRUE(std::filesystem::exists(saved));
    nightLight.write({800, 1.0}, {}); // below what KWin takes
    EXPECT_EQ(KConfigText(readText(kwinrc)).value("NightColor", "NightTemperature"), "1000");
    EXPECT_TRUE(heard("ConfigChanged NightColor NightTemperature"));
    EXPECT_EQ(KWinNightLight::currentTemperature(interface), 1000u); // KWin reloaded the group
    nightLight.restore();
    EXPECT_EQ(readText(kwinrc), userKwinrc); // byte for byte
    EXPECT_FALSE(std::filesystem::exists(saved));
    EXPECT_TRUE(waitFor([&] { return KWinNightLight::currentTemperature(interface) == 6500u; }));
}

TEST_P(KWinNightLightTest, PreviewAndItsEndGoToKWin) {
    KWinNightLight nightLight(interface, kwinrc, saved);
    nightLight.preview({1900, 0.75}, {});
    nightLight.endPreview();
    EXPECT_TRUE(heard("preview 1900"));
    EXPECT_TRUE(heard("stopPreview"));
    EXPECT_EQ(readText(kwinrc), userKwinrc); // a preview is no setting
}

TEST_P(KWinNightLightTest, ARunThatWasKilledIsUndoneAtTheNextStart) {
    {
        KWinNightLight killed(interface, kwinrc, saved);
        killed.write({1900, 1.0}, {});
    } // never restored
    EXPECT_NE(readText(kwinrc), userKwinrc);
    KWinNightLight next(interface, kwinrc, saved);
    EXPECT_EQ(readText(kwinrc), userKwinrc);
    EXPECT_FALSE(std::filesystem::exists(saved));
}

TEST_P(KWinNightLightTest, AUserChangeInTheDesktopsSettingsStopsTheWrites) {
    KWinNightLight nightLight(interface, kwinrc, saved);
    nightLight.write({3000, 1.0}, {});
    KConfigText edited(readText(kwinrc));
    edited.set("NightColor", "NightTemperature", "4500"); // as the settings page writes it
    writeText(kwinrc, edited.text());
    EXPECT_TRUE(nightLight.leftToDesktop());
    nightLight.write({2000, 1.0}, {});
    EXPECT_EQ(KConfigText(readText(kwinrc)).value("NightColor", "NightTemperature"), "4500");
    nightLight.restore();
    KConfigText after(readText(kwinrc));
    EXPECT_EQ(after.value("NightColor", "NightTemperature"), "4500"); // theirs now
    EXPECT_EQ(after.value("NightColor", "Mode"), "Location");         // the rest given back
}

TEST_P(KWinNightLightTest, TheEnginesPreviewReachesKWinInAFewSteps) {
    displays.add(1);
    auto& nightLight = own<KWinNightLight>(interface, kwinrc, saved);
    output = &nightLight;
    loop.advanceTo(at("2026-10-17 15:00"));
    makeEngine()->start();
    engine->preview();
    loop.advance(10);
    EXPECT_TRUE(heard("preview 1900")); // the medium warmth's night
    EXPECT_TRUE(heard("stopPreview"));
    std::string calls = callsText().value_or("");
    size_t previews = 0;
    for (size_t at = calls.find("preview "); at != std::string::npos;
         at = calls.find("preview ", at + 1))
        ++previews;
    EXPECT_LE(previews, 5u);
    engine->shutdown();
    EXPECT_EQ(readText(kwinrc), userKwinrc);
}

// Which desktop night light the session offers, as the start asks for it.
TEST(DesktopNightLightProbe, NamesTheDesktopWhoseNightLightIsOnTheSessionBus) {
    PrivateSession& session = sharedSession();
    if (!session.ready() || !gio()) {
        if (std::getenv("CI")) FAIL() << "no private session bus";
        GTEST_SKIP() << "needs dbus-daemon and GLib";
    }
    writeText(session.config() / "kwinrc", "[NightColor]\nNightTemperature=3100\n");
    session.gsettings("reset-recursively org.gnome.settings-daemon.plugins.color");
    session.gsettings("set org.gnome.settings-daemon.plugins.color night-light-enabled true");
    session.gsettings("set org.gnome.settings-daemon.plugins.color night-light-temperature 3300");
    struct Case {
        const char* standIn; // none: nothing on the bus
        DesktopNightLight expected;
        const char* line;
    } cases[] = {
        {nullptr, DesktopNightLight::none, nullptr},
        {"gnome", DesktopNightLight::gnome, "Screens: GNOME night light at 3300K"},
        {"kwin6", DesktopNightLight::plasma6, "Screens: KDE Plasma night light at 3100K"},
        {"kwin5", DesktopNightLight::plasma5, "Screens: KDE Plasma night light at 3100K"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ChildProcess> standIn;
        if (c.standIn) {
            standIn = std::make_unique<ChildProcess>(
                session.environment() + " /usr/bin/python3 " ZELVANE_DBUS_DIR "/fake_desktop.py " +
                c.standIn);
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (
                !callSession("org.zelvane.Test", "/control", "org.zelvane.Test", "Calls", "()") &&
                std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        DesktopNightLight found = probeDesktopNightLight();
        EXPECT_EQ(found, c.expected) << (c.standIn ? c.standIn : "none");
        if (c.line) {
            EXPECT_EQ(desktopNightLightLine(found), c.line);
        }
        standIn.reset();
        // The next case starts on an empty bus.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (callSession("org.zelvane.Test", "/control", "org.zelvane.Test", "Calls", "()") &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(ScreenBackendChoice, ADesktopNightLightComesFirstInEitherSessionType) {
    auto facts = [](bool wayland, bool gammaControl, bool x, DesktopNightLight desktop) {
        SessionFacts f{wayland, wayland, gammaControl, x, x};
        f.desktopNightLight = desktop;
        return f;
    };
    struct Row {
        const char* session;
        SessionFacts facts;
        ScreenBackend expected;
    } rows[] = {
        {"GNOME on Wayland", facts(true, false, true, DesktopNightLight::gnome),
         ScreenBackend::gnomeNightLight},
        {"GNOME on X11", facts(false, false, true, DesktopNightLight::gnome),
         ScreenBackend::gnomeNightLight},
        {"Plasma 6 on Wayland", facts(true, false, true, DesktopNightLight::plasma6),
         ScreenBackend::kdeNightLight},
        {"Plasma 5 on X11", facts(false, false, true, DesktopNightLight::plasma5),
         ScreenBackend::kdeNightLight},
        {"neither, wlroots", facts(true, true, true, DesktopNightLight::none),
         ScreenBackend::wlrootsGamma},
        {"neither, X11", facts(false, false, true, DesktopNightLight::none),
         ScreenBackend::x11RandR},
        {"neither, nothing", facts(false, false, false, DesktopNightLight::none),
         ScreenBackend::none},
    };
    for (const Row& row : rows)
        EXPECT_EQ(chooseBackend(row.facts).backend, row.expected) << row.session;
    EXPECT_EQ(chooseBackend(facts(true, false, false, DesktopNightLight::gnome)).title,
              "Screens: GNOME night light");
}
