// Against a real wlroots compositor: sway on its headless backend, whose outputs have no
// gamma ramps, so it answers every gamma control with `failed`. This checks the project's own
// protocol description against wlroots itself, and that the program says plainly that the
// screens cannot be tinted.
#include "Platform/Linux/WaylandGamma.hpp"
#include "PrivateNetwork.hpp"
#include "Program.hpp"
#include "ScreenBackend.hpp"
#include "SwayServer.hpp"
#include "TempDir.hpp"
#include "WholeProgram.hpp"

#include <gtest/gtest.h>
#include <poll.h>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

const std::string program = ZELVANE_BINARY;

class SwayTest : public ::testing::Test {
  protected:
    SwayServer sway;
    TempDir temp;
    void SetUp() override { ZELVANE_REQUIRE_SWAY(sway); }

    std::string environment(const std::string& platform) const {
        return "env -u DISPLAY -u XDG_SESSION_TYPE -u QT_QPA_PLATFORM WAYLAND_DISPLAY=" +
               quoted(sway.socket()) + (platform.empty() ? "" : " QT_QPA_PLATFORM=" + platform) +
               " " + ownDirectories(temp);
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
