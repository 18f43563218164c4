#include "CometExtension.hpp"
#include "Files.hpp"
#include "TempDir.hpp"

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
    EXPECT_FALSE(fs::exists(settings / ".Comet Extension.new"));
    auto before = fs::last_write_time(installed / "manifest.json");
    fs::last_write_time(installed / "manifest.json", before - std::chrono::hours(1));
    CometExtension::sync(resources, settings); // equal trees: nothing is written
    EXPECT_EQ(fs::last_write_time(installed / "manifest.json"), before - std::chrono::hours(1));
}

TEST_F(ExtensionSyncTest, AnEditedCopyIsReplacedWhole) {
    CometExtension::sync(resources, settings);
    writeText(installed / "scripts/background.js", "edited by the user");
    writeText(installed / "extra.txt", "left behind");
    CometExtension::sync(resources, settings);
    EXPECT_EQ(readText(installed / "scripts/background.js"), "poll();");
    EXPECT_FALSE(fs::exists(installed / "extra.txt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(settings), {}), 1); // no staging, no old copy
}

TEST_F(ExtensionSyncTest, LeftoverStagingFolderIsReplaced) {
    writeText(settings / ".Comet Extension.new/stale.txt", "from an interrupted run");
    CometExtension::sync(resources, settings);
    EXPECT_FALSE(fs::exists(installed / "stale.txt"));
    EXPECT_FALSE(fs::exists(settings / ".Comet Extension.new"));
    EXPECT_TRUE(fs::exists(installed / "manifest.json"));
}

TEST_F(ExtensionSyncTest, WithoutAManifestTheInstalledCopyIsLeftAlone) {
    CometExtension::sync(resources, settings);
    writeText(installed / "scripts/background.js", "mine");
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
    writeText(resources / "Comet Extension/manifest.json", "{\"manifest_version\":3,\"v\":2}");
    // A named pipe cannot be copied, even by root.
    ASSERT_EQ(::mkfifo((resources / "Comet Extension/scripts/pipe").c_str(), 0644), 0);
    ::testing::internal::CaptureStderr();
    CometExtension::sync(resources, settings);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.rfind("Zelvane: extension copy failed: ", 0), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_EQ(readText(installed / "manifest.json"), "{\"manifest_version\":3}");
}

TEST_F(ExtensionSyncTest, AFIFOOrADeviceInTheCopyIsReplacedWithoutBlocking) {
    for (const char* kind : {"fifo", "device"}) {
        SCOPED_TRACE(kind);
        CometExtension::sync(resources, settings);
        fs::remove(installed / "scripts/background.js");
        if (std::string(kind) == "fifo")
            ASSERT_EQ(::mkfifo((installed / "scripts/background.js").c_str(), 0644), 0);
        else
            fs::create_symlink("/dev/zero", installed / "scripts/background.js");
        CometExtension::sync(resources, settings); // compares, finds it changed, replaces it
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(installed / "scripts/background.js")));
        EXPECT_EQ(readText(installed / "scripts/background.js"), "poll();");
    }
}
