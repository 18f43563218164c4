#include "Fakes.hpp"
#include "Files.hpp"
#include "Gamma.hpp"
#include "TempDir.hpp"
#include "TestTime.hpp"
#include "VirtualRunLoop.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <thread>

using namespace zelvane;
using namespace zelvane::testing;

TEST(Gamma, CreationReadsTheCurrentTablesAsBasesAndSortsOutUnusableDisplays) {
    FakeDisplays displays;
    displays.add(1, 4, 0.9f);
    displays.add(2).capacity = 0;
    displays.add(3).readError = true;
    displays.add(4, 1);
    displays.find(1)->current.b = {0, 0.2f, 0.4f, 0.6f}; // a calibration somebody loaded
    Gamma gamma(displays);
    EXPECT_EQ(displays.restores, 0); // nothing the displays show is thrown away
    ASSERT_EQ(gamma.bases().size(), 1u);
    EXPECT_EQ(gamma.bases().at(1), displays.find(1)->current);
    EXPECT_EQ(gamma.unsupported(), (std::set<DisplayID>{2, 3, 4}));

    gamma.apply({1, 1, 1}, [](DisplayID) { return 1.0; });
    ASSERT_EQ(displays.writes.size(), 1u); // unsupported displays are never written
    EXPECT_EQ(displays.writes[0].tables.b, (std::vector<float>{0, 0.2f, 0.4f, 0.6f}));
    EXPECT_EQ(displays.reads, 3); // known displays cause no re-read

    gamma.apply({1, 0.5f, 0.5f}, [](DisplayID) { return 1.0; });
    gamma.restore();
    EXPECT_EQ(displays.find(1)->current, gamma.bases().at(1)); // the calibration comes back
}

TEST(Gamma, TablesThatCannotBeABaseFallBackToTheLinearRamp) {
    const GammaTables linear = GammaTables::linear(4);
    EXPECT_EQ(linear.r, (std::vector<float>{0, 1.0f / 3, 2.0f / 3, 1}));
    const struct {
        const char* what;
        GammaTables current;
        bool usable;
    } cases[] = {
        {"linear", linear, true},
        {"a calibration curve", {{0, 0.1f, 0.4f, 0.9f}, {0, 0.2f, 0.5f, 0.8f}, linear.b}, true},
        {"flat steps", {{0, 0, 0.5f, 0.5f}, linear.g, linear.b}, true},
        {"all zeros", {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}, false},
        {"one channel all zeros", {linear.r, linear.g, {0, 0, 0, 0}}, false},
        {"falling", {{1, 0.6f, 0.3f, 0}, linear.g, linear.b}, false},
        {"a dip", {{0, 0.5f, 0.4f, 1}, linear.g, linear.b}, false},
        {"channels of different lengths", {linear.r, {0, 1}, linear.b}, false},
        {"not a number", {{0, std::nanf(""), 0.5f, 1}, linear.g, linear.b}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Gamma::usableAsBase(c.current), c.usable) << c.what;
        FakeDisplays displays;
        displays.add(1, 4).current = c.current;
        Gamma gamma(displays);
        if (c.current.g.size() != c.current.r.size()) { // not tables of one display
            EXPECT_EQ(gamma.unsupported().count(1), 1u) << c.what;
            continue;
        }
        ASSERT_EQ(gamma.bases().count(1), 1u) << c.what;
        EXPECT_EQ(gamma.bases().at(1), c.usable ? c.current : linear) << c.what;
    }
    EXPECT_FALSE(Gamma::usableAsBase(GammaTables::linear(1)));
}

TEST(Gamma, ApplyMultipliesEachChannelByItsFactorAndTheDisplayFactor) {
    FakeDisplays displays;
    displays.add(1, 3, 1.0f);
    Gamma gamma(displays);
    gamma.apply({1, 0.5, 0.25}, [](DisplayID) { return 0.8; });
    const GammaTables& written = displays.writes.back().tables;
    EXPECT_EQ(written.r, (std::vector<float>{0, 0.5f * float(0.8), float(0.8)}));
    EXPECT_EQ(written.g, (std::vector<float>{0, 0.5f * float(0.4), float(0.4)}));
    EXPECT_EQ(written.b, (std::vector<float>{0, 0.5f * float(0.2), float(0.2)}));

    gamma.apply({1, 0.5, 0.25}, [](DisplayID) { return 1.0; });
    auto top = Gamma::currentTop(displays, 1);
    ASSERT_TRUE(top);
    EXPECT_EQ(*top, (RGB{1, 0.5, 0.25}));
    displays.find(1)->readError = true;
    EXPECT_FALSE(Gamma::currentTop(displays, 1));
    EXPECT_FALSE(Gamma::currentTop(displays, 9));
}

TEST(Gamma, ANewDisplayBringsItsOwnBaseAndTheOthersKeepTheirs) {
    FakeDisplays displays;
    displays.add(1);
    displays.add(5).capacity = 0;
    Gamma gamma(displays);
    gamma.apply({1, 0.5, 0.5}, [](DisplayID) { return 1.0; });
    displays.add(2, 8, 0.8f);
    displays.find(5)->capacity = 4; // it can be used now
    displays.writes.clear();
    gamma.apply({1, 0.5, 0.5}, [](DisplayID) { return 1.0; });
    EXPECT_EQ(displays.restores, 0);
    ASSERT_EQ(displays.writes.size(), 3u);
    EXPECT_EQ(gamma.bases().at(1).g, displays.find(1)->defaults.g); // not the warmed table
    EXPECT_EQ(gamma.bases().at(2), displays.find(2)->defaults);     // read as it appeared
    EXPECT_EQ(displays.writes[2].display, 2u);
    EXPECT_EQ(displays.writes[2].tables.g.size(), 8u);
    EXPECT_FLOAT_EQ(displays.writes[2].tables.g.back(), 0.4f);
    EXPECT_TRUE(gamma.unsupported().empty());

    displays.remove(2); // a disconnected display keeps its entry but is not written
    displays.writes.clear();
    gamma.apply({1, 1, 1}, [](DisplayID) { return 1.0; });
    EXPECT_EQ(displays.writes.size(), 2u);
    EXPECT_EQ(gamma.bases().count(2), 1u);
}

namespace {

GammaTables calibration() {
    return {{0, 0.1f, 0.4f, 0.9f}, {0, 0.2f, 0.5f, 0.8f}, {0, 0.3f, 0.6f, 0.7f}};
}

void warm(Gamma& gamma) {
    gamma.apply({1, 0.6, 0.3}, [](DisplayID) { return 1.0; });
}

} // namespace

TEST(RampMemory, OurOwnTablesLeftByACrashGetTheRememberedBase) {
    TempDir temp;
    FakeDisplays displays;
    displays.add(1).current = calibration();
    displays.add(2).uuid.reset(); // remembered by its name
    displays.find(2)->name = "DUMMY1";
    GammaTables firstNight;
    {
        Gamma gamma(displays, temp.path());
        warm(gamma);
        firstNight = displays.find(1)->current;
    } // a crash: the tints stay on the displays
    EXPECT_NE(readText(temp / RampMemory::basesFile).find("\"DUMMY1\""), std::string::npos);

    Gamma again(displays, temp.path());
    EXPECT_EQ(again.bases().at(1), calibration());
    EXPECT_EQ(again.bases().at(2), displays.find(2)->defaults);
    warm(again);
    EXPECT_EQ(displays.find(1)->current, firstNight); // not darkened twice over
    again.restore();
    EXPECT_EQ(displays.find(1)->current, calibration());

    // Any other ramps are the base: a calibration loaded while the program was not running.
    GammaTables loaded = GammaTables::linear(4);
    loaded.b = {0, 0.25f, 0.5f, 0.75f};
    displays.find(1)->current = loaded;
    Gamma later(displays, temp.path());
    EXPECT_EQ(later.bases().at(1), loaded);
    EXPECT_EQ(RampMemory(temp.path()).bases.at("uuid-1"), loaded);
}

TEST(RampMemory, WhatCannotBeTrustedRemembersNothing) {
    const struct {
        const char* what;
        std::string bases, written;
    } files[] = {
        {"no files", "", ""},
        {"damaged bases", "{\"uuid-1\": {\"r\": [0, 0.5", ""},
        {"bases of another length", R"({"uuid-1": {"r": [0, 1], "g": [0, 1], "b": [0, 1]}})", ""},
        {"a fingerprint that is not hex", "", R"({"uuid-1": "not a number"})"},
        {"the wrong kinds", R"({"uuid-1": [1, 2, 3]})", R"({"uuid-1": 12})"},
    };
    for (const auto& file : files) {
        TempDir temp;
        FakeDisplays displays;
        displays.add(1).current = calibration();
        {
            Gamma gamma(displays, temp.path());
            warm(gamma);
        }
        GammaTables left = displays.find(1)->current;
        if (!file.bases.empty()) writeText(temp / RampMemory::basesFile, file.bases);
        if (!file.written.empty()) writeText(temp / RampMemory::writtenFile, file.written);
        if (file.bases.empty() && file.written.empty()) {
            std::filesystem::remove(temp / RampMemory::basesFile);
            std::filesystem::remove(temp / RampMemory::writtenFile);
        }
        Gamma again(displays, temp.path());
        // Without a trustworthy memory the ramps found are the base (the fingerprint alone
        // proves ours, so a base that does not fit gives the linear ramp).
        bool ours = file.written.empty() && !file.bases.empty();
        EXPECT_EQ(again.bases().at(1), ours ? GammaTables::linear(4) : left) << file.what;
    }
}

TEST(RampMemory, TheFingerprintIsSavedWhenTheWritesSettleAndOnlyOnAChange) {
    TempDir temp;
    FakeDisplays displays;
    displays.add(1);
    VirtualRunLoop loop(systemNow());
    Gamma gamma(displays, temp.path(), &loop);
    auto written = [&] { return RampMemory(temp.path()).written; };
    for (int frame = 1; frame <= 90; ++frame) { // a transition's frames
        gamma.apply({1, 1 - frame / 180.0, 1 - frame / 90.0}, [](DisplayID) { return 1.0; });
        loop.advance(1.0 / 60);
        ASSERT_TRUE(written().empty()) << frame;
    }
    loop.advance(Gamma::settle);
    ASSERT_EQ(written().count("uuid-1"), 1u);
    EXPECT_EQ(written().at("uuid-1"), RampMemory::fingerprint(displays.find(1)->current));

    // The same tables again change nothing, so the file is not written again.
    std::filesystem::remove(temp / RampMemory::writtenFile);
    gamma.apply({1, 0.5, 0}, [](DisplayID) { return 1.0; });
    loop.advance(2 * Gamma::settle);
    EXPECT_FALSE(std::filesystem::exists(temp / RampMemory::writtenFile));

    gamma.restore(); // at once, without waiting
    EXPECT_EQ(written().at("uuid-1"), RampMemory::fingerprint(displays.find(1)->defaults));
}

// Along an evening the fingerprint changes with every tick's write: it lives in the runtime
// folder, and the storage directory gets it once the writes are quiet and at the end.
TEST(RampMemory, TheFingerprintReachesTheDiskOnlyOnceTheWritesAreQuietAndAtTheEnd) {
    TempDir temp;
    std::filesystem::path storage = temp / "storage", runtime = temp / "zelvane";
    FakeDisplays displays;
    displays.add(1).current = calibration();
    VirtualRunLoop loop(systemNow());
    std::optional<Gamma> gamma(std::in_place, displays, storage, &loop, nullptr, runtime);
    auto stored = [&] { return RampMemory(storage).written; };
    auto inMemory = [&] { return RampMemory(temp / "elsewhere", runtime).written; };
    auto storedFile = [&] {
        struct stat status;
        return ::stat((storage / RampMemory::writtenFile).c_str(), &status) == 0 ? status.st_ino
                                                                                 : ino_t(0);
    };
    ino_t before = storedFile();
    int replaced = 0;
    for (int tick = 1; tick <= 360; ++tick) { // an hour of ticks, each a step warmer
        gamma->apply({1, 1 - tick / 720.0, 1 - tick / 360.0}, [](DisplayID) { return 1.0; });
        loop.advance(10); // the next tick
        ASSERT_EQ(inMemory().at("uuid-1"), RampMemory::fingerprint(displays.find(1)->current));
        ino_t now = storedFile();
        replaced += now != before;
        before = now;
    }
    EXPECT_EQ(replaced, 0);
    EXPECT_TRUE(stored().empty());
    struct stat folder;
    ASSERT_EQ(::stat(runtime.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    // A crash now: the next start knows the tints as its own, from the runtime copy alone.
    GammaTables tinted = displays.find(1)->current;
    gamma.reset();
    gamma.emplace(displays, storage, &loop, nullptr, runtime);
    EXPECT_EQ(gamma->bases().at(1), calibration());
    EXPECT_EQ(displays.find(1)->current, tinted);

    warm(*gamma);
    loop.advance(Gamma::quiet - 1);
    EXPECT_TRUE(stored().empty());
    loop.advance(1);
    EXPECT_EQ(stored().at("uuid-1"), RampMemory::fingerprint(displays.find(1)->current));

    gamma->restore(); // the end of the run: stored, and nothing left in the runtime folder
    EXPECT_EQ(stored().at("uuid-1"), RampMemory::fingerprint(calibration()));
    EXPECT_FALSE(std::filesystem::exists(runtime / RampMemory::writtenFile));
    EXPECT_EQ(RampMemory(storage, runtime).written, stored());
}

// A runtime folder that another user could write to, or a link, is not used: the fingerprints
// go to the storage directory, and what such a folder holds is not believed.
TEST(RampMemory, ARuntimeFolderThatIsNotThisUsersAloneIsPassedOver) {
    const struct {
        const char* what;
        std::function<void(const std::filesystem::path& folder, const std::filesystem::path& home)>
            make;
    } cases[] = {
        {"writable by others",
         [](const auto& folder, const auto&) {
             std::filesystem::create_directory(folder);
             ::chmod(folder.c_str(), 0777);
         }},
        {"a link to a folder",
         [](const auto& folder, const auto& home) {
             std::filesystem::create_directory(home / "target");
             std::filesystem::create_directory_symlink(home / "target", folder);
         }},
        {"a file", [](const auto& folder, const auto&) { writeText(folder, "not a folder"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        std::filesystem::path storage = temp / "storage", runtime = temp / "zelvane";
        c.make(runtime, temp.path());
        FakeDisplays displays;
        displays.add(1);
        VirtualRunLoop loop(systemNow());
        Gamma gamma(displays, storage, &loop, nullptr, runtime);
        warm(gamma);
        loop.advance(Gamma::settle);
        EXPECT_EQ(RampMemory(storage).written.at("uuid-1"),
                  RampMemory::fingerprint(displays.find(1)->current));
        EXPECT_FALSE(std::filesystem::exists(temp / "target" / RampMemory::writtenFile));
        if (std::filesystem::is_directory(runtime)) {
            writeText(runtime / RampMemory::writtenFile, "{\"uuid-1\": \"0000000000000001\"}");
            EXPECT_EQ(RampMemory(storage, runtime).written, RampMemory(storage).written);
        }
    }
}

TEST(RampMemory, FingerprintsAreOfTheSixteenBitValues) {
    GammaTables tables = calibration();
    GammaTables readBack = tables;
    for (auto* list : {&readBack.r, &readBack.g, &readBack.b})
        for (float& v : *list)
            v = float(std::lround(double(v) * 65535)) / 65535.0f; // as a display returns them
    EXPECT_EQ(RampMemory::fingerprint(tables), RampMemory::fingerprint(readBack));
    GammaTables other = tables;
    other.b[2] += 2.0f / 65535;
    EXPECT_NE(RampMemory::fingerprint(tables), RampMemory::fingerprint(other));
    GammaTables swapped{tables.g, tables.r, tables.b};
    EXPECT_NE(RampMemory::fingerprint(tables), RampMemory::fingerprint(swapped));
}

TEST(RampMemory, APlatformThatRestoresByItselfIsLetGoAndNothingIsRemembered) {
    TempDir temp;
    FakeDisplays displays;
    displays.releases = true;
    displays.add(1).current = calibration();
    Gamma gamma(displays, temp.path());
    warm(gamma);
    size_t writes = displays.writes.size();
    gamma.restore();
    EXPECT_EQ(displays.restores, 1);
    EXPECT_EQ(displays.writes.size(), writes);
    EXPECT_FALSE(std::filesystem::exists(temp / RampMemory::basesFile));
    EXPECT_FALSE(std::filesystem::exists(temp / RampMemory::writtenFile));
}

// Every start of the program or of a diagnostic word clears the storage directory of
// temporary files that killed writes left; a write in progress in another process keeps its
// own, whichever file it writes, so no save is lost to it.
TEST(RampMemory, AStartThatClearsAbandonedTemporariesNeverTakesAWriteInProgress) {
    TempDir temp;
    std::atomic<bool> writing = true;
    std::thread otherStarts([&] {
        while (writing)
            removeAbandonedTemporaries(temp.path());
    });
    RampMemory memory(temp.path());
    struct Saver {
        const char* what;
        std::function<void(int)> save;
        std::function<bool(const RampMemory&, int)> landed;
    } savers[] = {
        {"the fingerprints, not flushed to disk",
         [&](int round) {
             for (int key = 0; key < 500; ++key) // a large file: a long write
                 memory.written["uuid-" + std::to_string(key)] = std::uint64_t(round);
             memory.saveWritten();
         },
         [](const RampMemory& read, int round) {
             return read.written.size() == 500 && read.written.at("uuid-0") == std::uint64_t(round);
         }},
        {"the bases, flushed",
         [&](int round) {
             GammaTables tables = GammaTables::linear(1024);
             tables.r[1] = float(round) / 1e6f;
             memory.bases["uuid-1"] = tables;
             memory.saveBases();
         },
         [](const RampMemory& read, int round) {
             return read.bases.count("uuid-1") &&
                    read.bases.at("uuid-1").r[1] == float(round) / 1e6f;
         }},
    };
    for (const Saver& saver : savers) {
        int lost = 0;
        for (int round = 1; round <= 300; ++round) {
            saver.save(round);
            lost += !saver.landed(RampMemory(temp.path()), round);
        }
        EXPECT_EQ(lost, 0) << saver.what;
    }
    writing = false;
    otherStarts.join();
}

TEST(RampMemory, ResetWritesTheRememberedBasesElseTheLinearRamp) {
    TempDir temp;
    FakeDisplays displays;
    displays.add(1).current = calibration();
    {
        Gamma gamma(displays, temp.path());
        warm(gamma);
    }
    displays.add(2, 8).current = GammaTables::linear(8);
    displays.find(2)->current.g.assign(8, 0.5f);
    displays.add(3).capacity = 0;
    Gamma::reset(displays, temp.path());
    EXPECT_EQ(displays.find(1)->current, calibration());
    EXPECT_EQ(displays.find(2)->current, GammaTables::linear(8));
    EXPECT_EQ(displays.writes.back().display, 2u); // the display without tables is left alone
}

TEST(Gamma, TablesReadBackAreOursTheBaseAnotherWritersTintOrANewCalibration) {
    const GammaTables base = calibration();
    auto scaled = [&](float r, float g, float b) {
        GammaTables tables = base;
        for (auto [list, f] : {std::pair{&tables.r, r}, {&tables.g, g}, {&tables.b, b}})
            for (float& v : *list)
                v = float(std::lround(double(v * f) * 65535)) / 65535.0f; // as read back
        return tables;
    };
    const GammaTables ours = scaled(1, 0.7f, 0.4f);
    GammaTables curve = base;
    curve.g = {0, 0.35f, 0.6f, 0.8f}; // not one factor times the base
    GammaTables inverted = base;
    inverted.r = {0.9f, 0.4f, 0.1f, 0};
    const GammaTables zeros{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
    using Found = Gamma::Found;
    const struct {
        const char* what;
        GammaTables tables;
        Found found;
    } cases[] = {
        {"our last tables", ours, Found::ours},
        {"the base", base, Found::base},
        {"another program's tint", scaled(1, 0.8f, 0.6f), Found::anotherWriter},
        {"another program at full strength", scaled(0.5f, 0.25f, 0), Found::anotherWriter},
        {"a ramp that cannot be a base", inverted, Found::anotherWriter},
        {"a new calibration", curve, Found::newBase},
        {"the linear ramp", GammaTables::linear(4), Found::newBase},
        {"the zeros the base stands in for", zeros, Found::base},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Gamma::classify(c.tables, base, RampMemory::fingerprint(ours),
                                  RampMemory::fingerprint(zeros)),
                  c.found)
            << c.what;
    EXPECT_EQ(Gamma::classify(zeros, base, std::nullopt), Found::anotherWriter); // not found first
    EXPECT_EQ(Gamma::classify(ours, base, std::nullopt), Found::anotherWriter);  // never written
    EXPECT_FALSE(Gamma::isTintOf(scaled(1, 1.2f, 1), base)); // brighter than the base
}

TEST(Gamma, TheCheckBeforeARewriteKeepsANewCalibrationAndNamesAnotherWriter) {
    TempDir temp;
    FakeDisplays displays;
    displays.add(1).current = calibration();
    Gamma gamma(displays, temp.path());
    warm(gamma);
    gamma.checkBeforeRewrite();
    EXPECT_FALSE(gamma.anotherWriter());

    GammaTables loaded = GammaTables::linear(4);
    loaded.g = {0, 0.3f, 0.7f, 1};
    displays.find(1)->current = loaded; // a colour manager loads a calibration
    gamma.checkBeforeRewrite();
    EXPECT_FALSE(gamma.anotherWriter());
    EXPECT_EQ(gamma.bases().at(1), loaded);
    EXPECT_EQ(RampMemory(temp.path()).bases.at("uuid-1"), loaded);
    warm(gamma);
    EXPECT_FLOAT_EQ(displays.find(1)->current.g[2], 0.7f * 0.6f);

    GammaTables tint = loaded;
    for (float& v : tint.b)
        v *= 0.5f;
    displays.find(1)->current = tint; // another night light over the same base
    gamma.checkBeforeRewrite();
    EXPECT_TRUE(gamma.anotherWriter());
    EXPECT_EQ(gamma.bases().at(1), loaded);
    warm(gamma);
    gamma.checkBeforeRewrite(); // ours again: still named, once more
    EXPECT_TRUE(gamma.anotherWriter());
    gamma.checkBeforeRewrite();
    EXPECT_FALSE(gamma.anotherWriter());
}

// What a display showed when first met and its base stands in for is no other program's tint:
// the zeros of a fresh CRTC (a new Xvfb, xrandr --brightness 0), a crashed run's tints.
TEST(Gamma, TheTablesABaseReplacedAreNotAnotherWriter) {
    const struct {
        const char* what;
        GammaTables found;
        bool crashedBefore; // the tints of a run that ended without giving the base back
    } cases[] = {
        {"all zeros", {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}, false},
        {"a crashed run's tints", calibration(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        FakeDisplays displays;
        displays.add(1).current = c.found;
        if (c.crashedBefore) {
            Gamma crashed(displays, temp.path());
            warm(crashed);
        }
        Gamma gamma(displays, temp.path());
        ASSERT_NE(displays.find(1)->current, gamma.bases().at(1));
        gamma.checkBeforeRewrite(); // the first check comes before the first write
        EXPECT_FALSE(gamma.anotherWriter());
        warm(gamma);
        gamma.checkBeforeRewrite();
        EXPECT_FALSE(gamma.anotherWriter());

        GammaTables tint = gamma.bases().at(1);
        for (float& v : tint.b)
            v *= 0.5f;
        displays.find(1)->current = tint; // another night light over the same base
        gamma.checkBeforeRewrite();
        EXPECT_TRUE(gamma.anotherWriter());
    }
}

// Every base read or adopted is told (to the guardian), whether or not the disk keeps it.
TEST(Gamma, EveryBaseReadOrAdoptedIsToldWhateverTheDiskKeeps) {
    TempDir temp;
    writeText(temp / "full", "a file where the storage directory should be: no write succeeds");
    FakeDisplays displays;
    displays.add(1).current = calibration();
    std::vector<Gamma::Bases> told;
    Gamma gamma(displays, temp / "full", nullptr,
                [&](const Gamma::Bases& bases) { told.push_back(bases); });
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], (Gamma::Bases{{"uuid-1", calibration()}}));

    displays.add(2, 8); // a new display brings its base
    warm(gamma);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1],
              (Gamma::Bases{{"uuid-1", calibration()}, {"uuid-2", GammaTables::linear(8)}}));

    GammaTables loaded = GammaTables::linear(4);
    loaded.g = {0, 0.3f, 0.7f, 1};
    displays.find(1)->current = loaded; // a colour manager loads a calibration
    gamma.checkBeforeRewrite();
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[2].at("uuid-1"), loaded);
    gamma.checkBeforeRewrite(); // nothing new: nothing told
    EXPECT_EQ(told.size(), 3u);
    EXPECT_TRUE(RampMemory(temp / "full").bases.empty());
}

TEST(Gamma, NamesAndUUIDs) {
    FakeDisplays displays;
    displays.add(1).name = "DELL U2720Q";
    displays.add(2).builtin = true;
    displays.add(3).uuid.reset();
    EXPECT_EQ(Gamma::name(displays, 1), "DELL U2720Q");
    EXPECT_EQ(Gamma::name(displays, 2), "Built-in display");
    EXPECT_EQ(Gamma::name(displays, 3), "Display 3");
    EXPECT_EQ(Gamma::uuid(displays, 1), "uuid-1");
    EXPECT_EQ(Gamma::uuid(displays, 3), "display-3");
    EXPECT_EQ(Gamma::onlineDisplays(displays), (std::vector<DisplayID>{1, 2, 3}));
}
