#include "CometExtension.hpp"
#include "Files.hpp"
#include "TempDir.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <map>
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
    fs::remove(installed / "manifest.json");
    CometExtension::sync(resources, settings);
    EXPECT_EQ(readText(installed / "scripts/background.js"), "poll();");
    EXPECT_EQ(readText(installed / "manifest.json"), "{\"manifest_version\":3}");
    EXPECT_EQ(std::distance(fs::directory_iterator(settings), {}), 1); // no staging, no old copy
}

// Whatever else has the folder's name is the user's: it is left as it is, and said once.
TEST_F(ExtensionSyncTest, OnlyAFolderTheProgramMadeIsReplaced) {
    const std::string notOurs =
        " was not made by Zelvane; move it away to get the extension there\n";
    const std::string userFiles =
        " holds files that Zelvane did not put there; move them away to get the new version\n";
    const struct {
        const char* what;
        std::function<void(const fs::path& settings, const fs::path& installed)> make;
        const std::string& said;
    } cases[] = {
        {"a file of that name", [](auto&, auto& installed) { writeText(installed, "my notes"); },
         notOurs},
        {"a folder of the user's",
         [](auto&, auto& installed) { writeText(installed / "mine.txt", "mine"); }, notOurs},
        {"a link to a folder of the user's",
         [](auto& settings, auto& installed) {
             writeText(settings / "elsewhere/manifest.json", "{\"manifest_version\":3}");
             fs::create_symlink(settings / "elsewhere", installed);
         },
         notOurs},
        {"an extension of the user's with the shipped names",
         [](auto&, auto& installed) {
             for (const char* name : {"manifest.json", "background.js", "content.js"})
                 writeText(installed / name, "{}");
         },
         notOurs},
        {"a file the user put in the copy",
         [&](auto& settings, auto& installed) {
             CometExtension::sync(resources, settings);
             writeText(installed / "scripts/notes.txt", "mine");
             writeText(resources / "Comet Extension/scripts/background.js", "poll(2);");
         },
         userFiles},
    };
    auto contents = [](const fs::path& root) {
        std::map<std::string, std::string> found;
        if (!fs::is_directory(root))
            return std::map<std::string, std::string>{{"", readText(root)}};
        for (auto& entry : fs::recursive_directory_iterator(root))
            found[entry.path().lexically_relative(root).string()] =
                entry.is_regular_file() ? readText(entry.path()) : "";
        return found;
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path settings = temp / ("Zelvane-" + std::to_string(++number));
        const fs::path installed = settings / "Comet Extension";
        fs::create_directories(settings);
        c.make(settings, installed);
        auto before = contents(installed);
        ::testing::internal::CaptureStderr();
        CometExtension::sync(resources, settings);
        CometExtension::sync(resources, settings);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Zelvane: extension copy not updated: " + installed.string() + c.said);
        EXPECT_EQ(contents(installed), before);
        EXPECT_FALSE(fs::exists(settings / ".Comet Extension.new"));
    }
}

// A copy made before copies carried their marker: exactly the shipped files, with the manifest
// that every such version shipped. It is replaced like the program's own, or only marked when
// it is current.
TEST_F(ExtensionSyncTest, ACopyOfAnEarlierVersionIsRecognisedByItsManifest) {
    const fs::path shipped = fs::path(ZELVANE_BINARY).parent_path() / "Resources";
    ASSERT_TRUE(fs::exists(shipped / "Comet Extension/manifest.json"));
    auto unmarkedCopy = [&] {
        fs::remove_all(installed);
        fs::copy(shipped / "Comet Extension", installed, fs::copy_options::recursive);
        writeText(installed / "background.js", "// an older version");
    };
    unmarkedCopy();
    ::testing::internal::CaptureStderr();
    CometExtension::sync(resources, settings); // a newer version, with another manifest
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(readText(installed / "scripts/background.js"), "poll();");
    EXPECT_FALSE(fs::exists(installed / "content.js"));

    unmarkedCopy();
    writeText(installed / "background.js", readText(shipped / "Comet Extension/background.js"));
    auto written = fs::last_write_time(installed / "content.js");
    CometExtension::sync(shipped, settings); // current already: only marked
    EXPECT_EQ(fs::last_write_time(installed / "content.js"), written);
    EXPECT_TRUE(fs::is_regular_file(installed / ".zelvane-copy"));
    writeText(installed / "background.js", "edited");
    CometExtension::sync(shipped, settings);
    EXPECT_EQ(readText(installed / "background.js"),
              readText(shipped / "Comet Extension/background.js"));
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
