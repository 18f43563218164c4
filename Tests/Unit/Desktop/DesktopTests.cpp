/*
 * Tests opening at login and the location service from the outside. The login tests mostly write
 * real autostart entries below a temporary configuration directory and read them back; where only
 * the calls or a failure matter, a fake takes the place of the entry. The location tests drive a
 * fake manager: the service puts its callbacks into it on construction, the test fires them, and
 * the count of location requests shows what the service did in return.
 */
#include "Fakes.hpp"
#include "LocationService.hpp"
#include "LoginItem.hpp"
#include "TempDir.hpp"
#include "XdgAutostart.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zelvane;
using namespace zelvane::testing;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so each has its own directory and starts without
// an entry. XDG_CONFIG_HOME points there, which keeps the tests away from the user's real
// autostart directory.
class LoginItemTest : public ::testing::Test {
  protected:
    TempDir temp;
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", temp.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
};

namespace {

// An executable file at `path`.
fs::path program(const fs::path& path) {
    writeText(path, "#!/bin/sh\n");
    // Mode 0700 includes the execute bit, which a file written as plain text normally lacks.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

} // namespace

TEST_F(LoginItemTest, AutostartEntryRegistersAndUnregisters) {
    // The space in the path makes quotes necessary in the Exec line checked below.
    XdgAutostart autostart(program(temp / "My Apps/bin/zelvane"));
    EXPECT_TRUE(autostart.usable());
    EXPECT_FALSE(autostart.enabled());
    LoginItem::set(autostart, true);
    EXPECT_TRUE(autostart.enabled());
    std::string entry = readText(temp / "autostart/zelvane.desktop");
    // The newlines on both sides make this match a whole line, so nothing may stand before the key
    // or after the closing quote.
    EXPECT_NE(entry.find("\nExec=\"" + (temp / "My Apps/bin/zelvane").string() + "\"\n"),
              std::string::npos)
        << entry;
    // Hidden=true makes a desktop entry count as deleted. The file is still there though it reads
    // as off, and turning the item off must remove it all the same.
    writeText(temp / "autostart/zelvane.desktop", entry + "Hidden=true\n");
    EXPECT_FALSE(autostart.enabled());
    LoginItem::set(autostart, false);
    EXPECT_FALSE(fs::exists(temp / "autostart/zelvane.desktop"));
}

TEST_F(LoginItemTest, AnEntryWhoseProgramIsGoneReadsAsOff) {
    // Quoting and escapes survive the trip through the entry.
    fs::path copy = program(temp / "opt/my \"apps\" $HOME `x` \\/zelvane");
    // The directory name holds the double quote, dollar sign, backtick and backslash, the
    // characters that need a backslash inside a quoted Exec argument.
    XdgAutostart autostart(copy);
    LoginItem::set(autostart, true);
    EXPECT_TRUE(autostart.enabled()) << readText(temp / "autostart/zelvane.desktop");
    fs::remove(copy);
    // The entry file is untouched; only the program it names is missing.
    EXPECT_FALSE(autostart.enabled());
    // Turned on again once the program is back, the entry names it anew.
    program(copy);
    LoginItem::set(autostart, true);
    EXPECT_TRUE(autostart.enabled());

    // Entries as older copies or other tools wrote them: every program they name must exist.
    program(temp / "bin/zelvane");
    // Copied into a string because setenv may invalidate what getenv returned. PATH is then only
    // the temporary bin directory, so a bare "zelvane" finds the program made above and nothing on
    // the host can match.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (temp / "bin").c_str(), 1);
    struct Case {
        std::string lines;
        bool on;
    };
    const std::string there = (temp / "bin/zelvane").string();
    // Where TryExec and Exec are both given, both must exist: a good Exec does not make up for a
    // missing TryExec. An entry without Exec is off, and keys after the next group header do not
    // count, so the last case stays on.
    const Case cases[] = {
        {"Exec=zelvane\n", true},
        {"Exec=missing-zelvane\n", false},
        {"Exec=" + there + " --verbose\n", true},
        {"Exec=\"" + there + "\"\n", true},
        {"Exec=/nowhere/zelvane\n", false},
        {"TryExec=/nowhere/zelvane\nExec=" + there + "\n", false},
        {"TryExec=" + there + "\nExec=zelvane\n", true},
        {"Exec=zelvane\nX-GNOME-Autostart-enabled=false\n", false},
        {"Name=Zelvane\n", false},
        {"Exec=zelvane\n[Desktop Action other]\nExec=/nowhere/zelvane\n", true},
    };
    for (const Case& c : cases) {
        writeText(temp / "autostart/zelvane.desktop",
                  "[Desktop Entry]\nType=Application\n" + c.lines);
        // The object was made for another path, so the answer comes from the entry on disk and not
        // from the program it would register itself.
        EXPECT_EQ(autostart.enabled(), c.on) << c.lines;
    }
    ::setenv("PATH", path.c_str(), 1);
}

TEST_F(LoginItemTest, ACopyWhosePathMayGoAwayWritesNoEntry) {
    // Without a path there is nothing an entry could name: turning it on only logs a line, and not
    // even the directory is made.
    XdgAutostart autostart(std::nullopt);
    EXPECT_FALSE(autostart.usable());
    ::testing::internal::CaptureStderr();
    LoginItem::set(autostart, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Zelvane: login item: opening at login needs an installed copy\n");
    EXPECT_FALSE(fs::exists(temp / "autostart"));
    // What an installed copy wrote still reads as it is.
    writeText(temp / "autostart/zelvane.desktop",
              "[Desktop Entry]\nExec=" + program(temp / "bin/zelvane").string() + "\n");
    EXPECT_TRUE(autostart.enabled());
}

TEST_F(LoginItemTest, FailuresAreLogged) {
    FakeAutostart autostart;
    // The percent sign must come out as it is, which it would not if the message were used as a
    // printf format.
    autostart.failure = "permission denied: 100% sure";
    ::testing::internal::CaptureStderr();
    LoginItem::set(autostart, false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Zelvane: login item: permission denied: 100% sure\n");
}

TEST_F(LoginItemTest, FirstLaunchRegistersOnlyAnInstalledCopy) {
    SettingsStore store(temp / "Zelvane");
    FakeAutostart autostart;
    // The last argument says whether the copy is installed. A copy that is not leaves
    // loginItemSetUp false, so a later installed one still gets its first registration.
    LoginItem::setUpOnFirstLaunch(autostart, store, false);
    EXPECT_EQ(autostart.registrations, 0);
    EXPECT_FALSE(store.settings().loginItemSetUp);
    LoginItem::setUpOnFirstLaunch(autostart, store, true);
    EXPECT_EQ(autostart.registrations, 1);
    EXPECT_TRUE(store.settings().loginItemSetUp);
    autostart.on = false; // the user turned it off later
    // The stored flag decides, not the present state, so the user's choice to turn it off is kept.
    LoginItem::setUpOnFirstLaunch(autostart, store, true);
    EXPECT_EQ(autostart.registrations, 1);

    // A second store is needed because the first already has the flag set and would skip the
    // registration.
    SettingsStore failing(temp / "Other");
    autostart.failure = "no";
    ::testing::internal::CaptureStderr();
    LoginItem::setUpOnFirstLaunch(autostart, failing, true);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(failing.settings().loginItemSetUp); // set whatever the registration reported
}

TEST(LocationService, ForwardsCallbacksInOrder) {
    FakeLocationManager manager;
    LocationService service(manager);
    ASSERT_TRUE(manager.callbacks.permissionChanged);
    std::vector<std::string> events;
    // Noting the request count inside the callback shows the order: it still reads 0 when
    // permission is granted, and the request follows afterwards.
    service.onPermissionChange = [&] {
        events.push_back("permission, requests " + std::to_string(manager.locationRequests));
    };
    service.onLocation = [&](const Location& at) { events.push_back(std::to_string(at.latitude)); };

    // The callback carries no value, so the new permission must be in place before it fires.
    manager.current = LocationPermission::granted;
    manager.callbacks.permissionChanged();
    EXPECT_EQ(manager.locationRequests, 1); // after the callback
    manager.current = LocationPermission::denied;
    manager.callbacks.permissionChanged();
    EXPECT_EQ(manager.locationRequests, 1);
    manager.callbacks.located({3.5, 3});
    EXPECT_EQ(events, (std::vector<std::string>{"permission, requests 0", "permission, requests 1",
                                                "3.500000"}));
    ::testing::internal::CaptureStderr();
    manager.callbacks.failed("The operation couldn't be completed (100% %s)");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Zelvane: location failed: The operation couldn't be completed (100% %s)\n");
}

TEST(LocationService, AFixOffTheEarthIsNoFix) {
    FakeLocationManager manager;
    LocationService service(manager);
    std::vector<Location> received;
    service.onLocation = [&](const Location& at) { received.push_back(at); };
    // Latitude must lie within -90 to 90 and longitude within -180 to 180. NaN needs care, as it
    // compares false with both limits.
    for (Location place : {Location{NAN, 0}, Location{0, INFINITY}, Location{90.5, 0},
                           Location{-91, 0}, Location{0, 180.01}, Location{0, -200}})
        manager.callbacks.located(place);
    EXPECT_TRUE(received.empty());
    // The limits themselves are valid, here one of each at once.
    manager.callbacks.located({-90, 180});
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].latitude, -90);
}

TEST(LocationService, AsksUnlessTheServiceIsDeniedOrAbsent) {
    FakeLocationManager manager;
    LocationService service(manager);
    service.applyRequestRule();
    EXPECT_EQ(manager.locationRequests, 1);
    for (auto permission : {LocationPermission::denied, LocationPermission::absent}) {
        manager.current = permission;
        service.applyRequestRule();
    }
    // Still 1: neither denied nor absent led to another request.
    EXPECT_EQ(manager.locationRequests, 1);
    manager.current = LocationPermission::granted;
    service.applyRequestRule();
    EXPECT_EQ(manager.locationRequests, 2);
}

// The manager outlives the service, so callbacks left in it would reach into a destroyed object.
TEST(LocationService, StopsTheCallbacksWhenItGoes) {
    FakeLocationManager manager;
    { LocationService service(manager); }
    EXPECT_FALSE(manager.callbacks.permissionChanged);
    EXPECT_FALSE(manager.callbacks.located);
}
