/*
 * Checks three services against temporary folders and fakes: the copying of the browser extension,
 * the login item and the location service. The extension tests run sync() on a small source tree,
 * then damage the source or the installed copy and run it again to see what is replaced and what
 * is kept. The login tests use a real autostart entry under a redirected config folder, or a fake
 * service that counts calls and can be told to fail. The location tests play the system's part by
 * calling the manager's delegate and watching which callbacks and requests follow.
 */
#include "Fakes.hpp"
#include "Platform/Linux/XdgAutostart.hpp"
#include "Services.hpp"
#include "TempDir.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zelvane;
using namespace zelvane::testing;
namespace fs = std::filesystem;

class ExtensionSyncTest : public ::testing::Test {
  protected:
    TempDir temp;
    fs::path resources = temp / "Resources";
    fs::path settings = temp / "Zelvane";
    // This is the folder sync() creates. SetUp leaves it absent, so the first sync in a test is a
    // first installation.
    fs::path installed = settings / "Comet Extension";

    void SetUp() override {
        writeText(resources / "Comet Extension/manifest.json", "{\"manifest_version\":3}");
        writeText(resources / "Comet Extension/scripts/background.js", "poll();");
        fs::create_directories(settings);
    }
};

TEST_F(ExtensionSyncTest, FirstCopyThenNothingWhileUnchanged) {
    CometExtension::sync(resources, settings);
    EXPECT_EQ(readText(installed / "scripts/background.js"), "poll();");
    // The copy is built in this hidden folder first and must be gone once it has taken its final
    // name.
    EXPECT_FALSE(fs::exists(settings / ".Comet Extension.new"));
    auto before = fs::last_write_time(installed / "manifest.json");
    // Backdating the file makes a rewrite visible: a fresh copy would carry the current time,
    // while an untouched file keeps the time set here.
    fs::last_write_time(installed / "manifest.json", before - std::chrono::hours(1));
    CometExtension::sync(resources, settings); // equal trees: nothing is written
    EXPECT_EQ(fs::last_write_time(installed / "manifest.json"), before - std::chrono::hours(1));
}

TEST_F(ExtensionSyncTest, AnEditedCopyIsReplacedWhole) {
    CometExtension::sync(resources, settings);
    writeText(installed / "scripts/background.js", "edited by the user");
    // This file has no counterpart in the source. It disappears only if the folder is replaced as
    // a whole, not if files are copied over it.
    writeText(installed / "extra.txt", "left behind");
    CometExtension::sync(resources, settings);
    EXPECT_EQ(readText(installed / "scripts/background.js"), "poll();");
    EXPECT_FALSE(fs::exists(installed / "extra.txt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(settings), {}), 1); // no staging, no old copy
}

TEST_F(ExtensionSyncTest, LeftoverStagingFolderIsReplaced) {
    // If sync() copied into the leftover folder without emptying it, stale.txt would end up in the
    // installed copy.
    writeText(settings / ".Comet Extension.new/stale.txt", "from an interrupted run");
    CometExtension::sync(resources, settings);
    EXPECT_FALSE(fs::exists(installed / "stale.txt"));
    EXPECT_FALSE(fs::exists(settings / ".Comet Extension.new"));
    EXPECT_TRUE(fs::exists(installed / "manifest.json"));
}

TEST_F(ExtensionSyncTest, WithoutAManifestTheInstalledCopyIsLeftAlone) {
    CometExtension::sync(resources, settings);
    writeText(installed / "scripts/background.js", "mine");
    // A source without a manifest does not count as an extension. Sync then returns silently, even
    // though the edited script makes the two trees differ.
    fs::remove(resources / "Comet Extension/manifest.json");
    ::testing::internal::CaptureStderr();
    CometExtension::sync(resources, settings);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(readText(installed / "scripts/background.js"), "mine");
    fs::remove_all(resources);
    CometExtension::sync(resources, settings);
    EXPECT_EQ(readText(installed / "scripts/background.js"), "mine");
}

TEST_F(ExtensionSyncTest, AFailedCopyIsLoggedAndLeavesTheCopy) {
    CometExtension::sync(resources, settings);
    // The changed manifest makes the trees differ and the pipe makes the copy fail midway. The old
    // manifest must survive, which holds because the installed folder is not touched until the
    // staged copy is complete.
    writeText(resources / "Comet Extension/manifest.json", "{\"manifest_version\":3,\"v\":2}");
    // A named pipe cannot be copied, even by root.
    ASSERT_EQ(::mkfifo((resources / "Comet Extension/scripts/pipe").c_str(), 0644), 0);
    ::testing::internal::CaptureStderr();
    CometExtension::sync(resources, settings);
    std::string log = ::testing::internal::GetCapturedStderr();
    // rfind with position 0 matches only at the start, so this tests for a prefix.
    EXPECT_EQ(log.rfind("Zelvane: extension copy failed: ", 0), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_EQ(readText(installed / "manifest.json"), "{\"manifest_version\":3}");
}

class LoginItemTest : public ::testing::Test {
  protected:
    TempDir temp;
    // Redirects the autostart folder, so the tests never touch the login entries of whoever runs
    // them.
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", temp.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
};

TEST_F(LoginItemTest, AutostartEntryRegistersAndUnregisters) {
    // The space in the path matters: a desktop entry splits Exec at spaces unless the program is
    // quoted.
    XdgAutostart autostart("/opt/My Apps/bin/zelvane");
    EXPECT_EQ(autostart.status(), LoginStatus::notRegistered);
    LoginItem::set(autostart, true);
    EXPECT_EQ(autostart.status(), LoginStatus::enabled);
    std::string entry = readText(temp / "autostart/zelvane.desktop");
    EXPECT_NE(entry.find("Exec=\"/opt/My Apps/bin/zelvane\"\n"), std::string::npos);
    // In a desktop entry Hidden=true means the entry counts as deleted, so the status is
    // notRegistered although the file exists. Switching off must still remove the file.
    writeText(temp / "autostart/zelvane.desktop", entry + "Hidden=true\n");
    EXPECT_EQ(autostart.status(), LoginStatus::notRegistered);
    LoginItem::set(autostart, false);
    EXPECT_FALSE(fs::exists(temp / "autostart/zelvane.desktop"));
}

TEST_F(LoginItemTest, FailuresAreLoggedAndApprovalOpensTheSettings) {
    FakeLoginService service;
    // The percent sign shows that the message is printed as it stands and not taken as a format
    // string.
    service.failure = "permission denied: 100% sure";
    ::testing::internal::CaptureStderr();
    LoginItem::set(service, false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Zelvane: login item: permission denied: 100% sure\n");
    service.failure.reset();
    // Here registering succeeds but leaves the item waiting for the user's consent, which must
    // open the system's settings exactly once.
    service.afterRegister = LoginStatus::requiresApproval;
    LoginItem::set(service, true);
    EXPECT_EQ(service.settingsOpened, 1);
}

TEST_F(LoginItemTest, FirstLaunchRegistersOnlyAnInstalledCopy) {
    SettingsStore store(temp / "Zelvane");
    FakeLoginService service;
    // A copy that is not installed neither registers nor sets the flag, so the first launch after
    // installing can still do it.
    LoginItem::setUpOnFirstLaunch(service, store, false);
    EXPECT_EQ(service.registrations, 0);
    EXPECT_FALSE(store.settings().loginItemSetUp);
    LoginItem::setUpOnFirstLaunch(service, store, true);
    EXPECT_EQ(service.registrations, 1);
    EXPECT_TRUE(store.settings().loginItemSetUp);
    // The stored flag, not the service's status, decides: once set, a later launch does not undo
    // the user's choice.
    service.current = LoginStatus::notRegistered; // the user turned it off later
    LoginItem::setUpOnFirstLaunch(service, store, true);
    EXPECT_EQ(service.registrations, 1);

    SettingsStore failing(temp / "Other");
    service.failure = "no";
    ::testing::internal::CaptureStderr();
    LoginItem::setUpOnFirstLaunch(service, failing, true);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(failing.settings().loginItemSetUp); // set whatever the registration reported
}

TEST(LocationService, ForwardsCallbacksInOrder) {
    FakeLocationManager manager;
    LocationService service(manager);
    EXPECT_EQ(manager.delegate, &service);
    std::vector<std::string> events;
    service.onAuthorizationChange = [&] {
        // Records how many location requests had been made when the callback ran. The 0 in the
        // first entry proves that the callback comes before the request.
        events.push_back("authorization, requests " + std::to_string(manager.locationRequests));
    };
    service.onLocation = [&](const Location& at) { events.push_back(std::to_string(at.latitude)); };

    manager.status = AuthorizationStatus::authorizedAlways;
    manager.delegate->didChangeAuthorization();
    EXPECT_EQ(manager.locationRequests, 1); // after the callback
    manager.status = AuthorizationStatus::denied;
    manager.delegate->didChangeAuthorization();
    EXPECT_EQ(manager.locationRequests, 1);
    // An empty list produces no event, and of several fixes only the last, 3.5, is passed on.
    manager.delegate->didUpdateLocations({});
    manager.delegate->didUpdateLocations({{1, 1}, {2, 2}, {3.5, 3}});
    EXPECT_EQ(events, (std::vector<std::string>{"authorization, requests 0",
                                                "authorization, requests 1", "3.500000"}));
    ::testing::internal::CaptureStderr();
    manager.delegate->didFail("The operation couldn't be completed (100% %s)");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Zelvane: location failed: The operation couldn't be completed (100% %s)\n");
}

TEST(LocationService, AFixOffTheEarthIsNoFix) {
    FakeLocationManager manager;
    LocationService service(manager);
    std::vector<Location> received;
    service.onLocation = [&](const Location& at) { received.push_back(at); };
    // Each place has one bad coordinate: not a number, infinite, or just outside ±90 degrees of
    // latitude or ±180 of longitude.
    for (Location place : {Location{NAN, 0}, Location{0, INFINITY}, Location{90.5, 0},
                           Location{-91, 0}, Location{0, 180.01}, Location{0, -200}})
        manager.delegate->didUpdateLocations({place});
    EXPECT_TRUE(received.empty());
    // The limits themselves are valid, so a fix at the pole on the date line gets through.
    manager.delegate->didUpdateLocations({{-90, 180}});
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].latitude, -90);
}

TEST(LocationService, RequestRuleAsksByStatus) {
    FakeLocationManager manager;
    LocationService service(manager);
    service.applyRequestRule();
    EXPECT_EQ(manager.permissionRequests, 1);
    // None of these statuses may lead to another permission request or to a location request, so
    // both counts stay as they were.
    for (auto status : {AuthorizationStatus::denied, AuthorizationStatus::restricted,
                        AuthorizationStatus::authorizedWhenInUse}) {
        manager.status = status;
        service.applyRequestRule();
    }
    EXPECT_EQ(manager.permissionRequests, 1);
    EXPECT_EQ(manager.locationRequests, 0);
    manager.status = AuthorizationStatus::authorizedAlways;
    service.applyRequestRule();
    EXPECT_EQ(manager.locationRequests, 1);
}

TEST_F(ExtensionSyncTest, AFIFOOrADeviceInTheCopyIsReplacedWithoutBlocking) {
    for (const char* kind : {"fifo", "device"}) {
        SCOPED_TRACE(kind);
        CometExtension::sync(resources, settings);
        // The entry is replaced by one that cannot simply be read: opening a FIFO waits for a
        // writer, and /dev/zero never ends. The comparison has to look at the kind of file before
        // its contents.
        fs::remove(installed / "scripts/background.js");
        if (std::string(kind) == "fifo")
            ASSERT_EQ(::mkfifo((installed / "scripts/background.js").c_str(), 0644), 0);
        else
            fs::create_symlink("/dev/zero", installed / "scripts/background.js");
        CometExtension::sync(resources, settings); // compares, finds it changed, replaces it
        // symlink_status does not follow links, so a link left in place would not pass as a
        // regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(installed / "scripts/background.js")));
        EXPECT_EQ(readText(installed / "scripts/background.js"), "poll();");
    }
}
