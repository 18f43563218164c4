// Against a real wlroots compositor: sway on its headless backend, whose outputs have no
// gamma ramps, so it answers every gamma control with `failed`. This checks the project's own
// protocol description against wlroots itself, that the program says plainly that the
// screens cannot be tinted, and that its windows float on a tiling compositor.
#include "AdoptedProcesses.hpp"
#include "PrivateNetwork.hpp"
#include "PrivateSession.hpp"
#include "Program.hpp"
#include "ScreenBackend.hpp"
#include "SwayServer.hpp"
#include "TempDir.hpp"
#include "WaylandGamma.hpp"
#include "WholeProgram.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

const std::string program = ZELVANE_BINARY;

class SwayTest : public ::testing::Test {
  protected:
    AdoptedProcesses adopted; // the window processes the program starts
    SwayServer sway;
    TempDir temp;
    void SetUp() override { ZELVANE_REQUIRE_SWAY(sway); }

    std::string environment(const std::string& platform) const {
        return "env -u DISPLAY -u XDG_SESSION_TYPE -u QT_QPA_PLATFORM WAYLAND_DISPLAY=" +
               quoted(sway.socket()) + (platform.empty() ? "" : " QT_QPA_PLATFORM=" + platform) +
               " TZ=Europe/Madrid " + ownDirectories(temp); // a zone with a place: nothing to say
    }
    // Qt's Wayland plugin leaves its globals' proxies at exit, and a sanitizer's quick stack
    // shows only libwayland-client under them: a sanitized build is told they are not the
    // program's (the driver's own proxies are checked by the in-process stand-in tests). The
    // suppressions already in force are kept.
    std::string leakOptions() const {
        std::string options = std::getenv("LSAN_OPTIONS") ? std::getenv("LSAN_OPTIONS") : "";
        std::string suppressions = "leak:libQt6WaylandClient.so\nleak:libwayland-client.so\n";
        std::string kept;
        size_t at = 0;
        while (at <= options.size()) {
            size_t end = std::min(options.find(':', at), options.size());
            std::string option = options.substr(at, end - at);
            if (option.rfind("suppressions=", 0) == 0)
                suppressions += readText(option.substr(13));
            else if (!option.empty())
                kept += option + ":";
            at = end + 1;
        }
        writeText(temp / "lsan.supp", suppressions);
        return kept + "suppressions=" + (temp / "lsan.supp").string();
    }
    // The windows sway shows, by title: floating or tiled, full-screen or not, and where.
    struct View {
        bool floating = false;
        bool fullscreen = false;
        int width = 0, height = 0;
    };
    std::map<std::string, View> views() const {
        std::map<std::string, View> found;
        auto tree = nlohmann::json::parse(sway.query("get_tree"), nullptr, false);
        std::function<void(const nlohmann::json&, bool)> walk = [&](const nlohmann::json& node,
                                                                    bool floating) {
            if (!node.is_object()) return;
            if (node.value("pid", 0) > 0 && node["name"].is_string())
                found[node["name"].get<std::string>()] =
                    View{floating, node.value("fullscreen_mode", 0) != 0,
                         node["rect"].value("width", 0), node["rect"].value("height", 0)};
            for (auto& child : node.value("nodes", nlohmann::json::array()))
                walk(child, floating);
            for (auto& child : node.value("floating_nodes", nlohmann::json::array()))
                walk(child, true);
        };
        walk(tree, false);
        return found;
    }
    std::string word(const std::string& word) {
        return runProgram(environment("offscreen") + quoted(program) + " " + word + " 2>/dev/null")
            .output;
    }
};

} // namespace

TEST_F(SwayTest, OutputsWithoutRampsAreRefusedAndSaidSo) {
    WaylandGamma driver(sway.socket().c_str());
    ASSERT_TRUE(driver.connected());
    EXPECT_TRUE(driver.offersGammaControl());
    auto displays = driver.onlineDisplays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(driver.name(displays[0]), "HEADLESS-1");
    EXPECT_TRUE(driver.refused(displays[0]));
    EXPECT_FALSE(someDisplayTakesTables(driver));

    EXPECT_EQ(word("--gamma"), "Screens: wlroots gamma control on Wayland\n"
                               "HEADLESS-1 no gamma table\n");
    std::string dump = word("--dump-menu");
    EXPECT_EQ(dump.substr(0, dump.find('\n')), "Screens can't be tinted on this desktop  (grey)");

    // A new output is announced, asked for and refused like the first, without an error.
    ASSERT_TRUE(sway.command("create_output"));
    ASSERT_TRUE(waitFor([&] {
        pollfd readable{driver.fileDescriptor(), POLLIN, 0};
        if (::poll(&readable, 1, 5) > 0) driver.handleEvents(true);
        return driver.onlineDisplays().size() == 2 && driver.refused(driver.onlineDisplays()[1]);
    }));
    EXPECT_TRUE(driver.connected());
    EXPECT_EQ(word("--gamma"), "Screens: wlroots gamma control on Wayland\n"
                               "HEADLESS-1 no gamma table\n"
                               "HEADLESS-2 no gamma table\n");
}

TEST_F(SwayTest, TheApplicationRunsOnQtsWaylandPluginAndQuitsOnSigterm) {
    ZELVANE_REQUIRE_PRIVATE_NETWORK();
    ChildProcess app(environment("") + "LSAN_OPTIONS=" + quoted(leakOptions()) + " " +
                         quoted(program),
                     (temp / "output.txt").string());
    // Running: it answers the browser bridge.
    EXPECT_NE(bridgeState(), "") << readText(temp / "output.txt");
    EXPECT_EQ(app.endWith(SIGTERM), 0) << readText(temp / "output.txt");
    EXPECT_EQ(readText(temp / "output.txt").find("Zelvane:"), std::string::npos)
        << readText(temp / "output.txt");
}

// The menu's windows on a tiling compositor, where a client can neither place a window nor
// know the pointer: each must come up floating and small (sway floats a window whose least
// and greatest sizes are equal), never tiled over the whole output.
TEST_F(SwayTest, TheMenusWindowsFloatAndDoNotFillTheOutput) {
    ZELVANE_REQUIRE_PRIVATE_NETWORK();
    PrivateSession session;
    ASSERT_TRUE(session.ready());
    auto onBus = [&](const std::string& name) {
        return runProgram(session.environment() +
                          " dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                          "org.freedesktop.DBus.NameHasOwner string:" +
                          name + " 2>/dev/null")
                   .output.find("boolean true") != std::string::npos;
    };
    // A stand-in panel that clicks the menu's items; no tray host, so a second start opens
    // the window.
    ChildProcess panel(session.environment() + " /usr/bin/python3 " +
                       quoted(ZELVANE_DBUS_DIR "/fake_tray.py"));
    ASSERT_TRUE(waitFor([&] { return onBus("org.zelvane.TrayTest"); }));
    std::string inSession = environment("") +
                            "DBUS_SESSION_BUS_ADDRESS=" + quoted(session.address()) +
                            " LSAN_OPTIONS=" + quoted(leakOptions()) + " ";
    ChildProcess app(inSession + quoted(program), (temp / "output.txt").string());
    ASSERT_TRUE(waitFor([&] { return onBus("org.zelvane.Zelvane"); }))
        << readText(temp / "output.txt");

    auto outputs = nlohmann::json::parse(sway.query("get_outputs"), nullptr, false);
    ASSERT_TRUE(outputs.is_array() && !outputs.empty()) << sway.query("get_outputs");
    int outputWidth = outputs[0]["rect"].value("width", 0);
    int outputHeight = outputs[0]["rect"].value("height", 0);

    struct Case {
        const char* window;
        const char* title;
        std::function<bool()> open;
    };
    const Case cases[] = {
        {"the menu's window, by a second start", "Zelvane",
         [&] { return runProgram(inSession + quoted(program)).status == 0; }},
        {"a display's slider, clicked in the panel", "HEADLESS-1",
         [&] {
             return runProgram(session.environment() +
                               " dbus-send --session --print-reply --dest=org.zelvane.TrayTest "
                               "/control org.zelvane.Test.Click string:org.zelvane.Zelvane "
                               "string:'HEADLESS-1 \u2014 100 %'")
                        .output.find("boolean true") != std::string::npos;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window);
        ASSERT_TRUE(c.open());
        ASSERT_TRUE(waitFor([&] { return views().count(c.title) > 0; }))
            << sway.query("get_tree") << readText(temp / "output.txt");
        View view = views()[c.title];
        EXPECT_TRUE(view.floating);
        EXPECT_FALSE(view.fullscreen);
        EXPECT_GT(view.width, 0);
        EXPECT_LT(view.width, outputWidth / 2);
        EXPECT_LT(view.height, outputHeight);
    }
    // The windows go with the program.
    EXPECT_EQ(app.endWith(SIGTERM), 0) << readText(temp / "output.txt");
    EXPECT_TRUE(waitFor([&] { return views().empty(); })) << sway.query("get_tree");
}
