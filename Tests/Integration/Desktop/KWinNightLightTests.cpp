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
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace zelvane;
using namespace zelvane::testing;
using ::testing::HasSubstr;

// Every row gives set() one edit in the NightColor group and compares the complete resulting text,
// so a change to spacing, comments, blank lines or a missing final newline fails as surely as a
// wrong value. The rows mark out where a new entry lands: after the group's last entry and before
// the blank line that parts it from the next group. NightTemperature=3000 is thus followed by
// Mode=Constant, then the empty line, then [Plugins].
TEST(KConfigText, EditsOneEntryAndLeavesEveryOtherByteAsItWas) {
    // This text has no newline after its last line on purpose of the comparison: an editor that
    // splits into lines and joins them again would add one, and every row that uses it would fail.
    const std::string file = "# written by hand\n[Compositing]\nBackend=OpenGL\n\n"
                             "[NightColor]\nActive=false\n# my evening\nNightTemperature=3000\n\n"
                             "[Plugins]\nblurEnabled=true";
    // A value of std::nullopt asks set() to remove the entry. Two rows differ in how the file
    // ends: a group that had to be added brings a final newline with it, while an entry added to a
    // group that already ends the file without one leaves the file without one.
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
         "Constant", "[NightColor]\nActive=false\nMode=Constant"},
        {"spaces around the equals sign stay", "[NightColor]\nNightTemperature = 3000 \n",
         "NightTemperature", "1900", "[NightColor]\nNightTemperature = 1900 \n"},
        {"removing the last line without newline", "[NightColor]\nActive=false\nMode=Constant",
         "Mode", std::nullopt, "[NightColor]\nActive=false"},
        {"an empty file", "", "Active", "true", "[NightColor]\nActive=true\n"},
        {"removing what is not there", file, "Mode", std::nullopt, file},
        {"a key that only starts the same", "[NightColor]\nActiveX=1\n", "Active", "true",
         "[NightColor]\nActiveX=1\nActive=true\n"},
    };
    for (const Case& c : cases) {
        KConfigText text(c.text);
        text.set("NightColor", c.key, c.value);
        EXPECT_EQ(text.text(), c.expected) << c.name;
        // Parsing the result afresh shows that the edit can be read back. For the removals c.value
        // is std::nullopt, which is also what value() answers for an entry that is absent.
        EXPECT_EQ(KConfigText(text.text()).value("NightColor", c.key), c.value) << c.name;
    }
    EXPECT_EQ(KConfigText(file).value("Compositing", "Backend"), "OpenGL");
    // Active stands in this file, but under NightColor. The lookup has to stop at the next group
    // header, or it would find an entry that belongs to another group.
    EXPECT_EQ(KConfigText(file).value("Compositing", "Active"), std::nullopt);
    // A group that had to be added goes again with its last entry, and so do its newlines.
    for (std::string text : {std::string(), std::string("[Plugins]\nblur=true"),
                             std::string("[Plugins]\nblur=true\n")}) {
        KConfigText edited(text);
        // The prefix has to be taken from the text before the edit. With "[Plugins]\nblur=true"
        // two newlines go in ahead of the new header, one to end the open line and one for the
        // blank line. Once they are in, nothing in the text tells them from newlines the user
        // typed.
        size_t prefix = KConfigText::newGroupPrefix(text);
        edited.set("NightColor", "Active", "true");
        edited.set("NightColor", "Active", std::nullopt);
        // set() with std::nullopt takes out the entry but leaves the header standing. This second
        // step removes the header together with the newlines counted in prefix, which brings the
        // text back to its first form.
        edited.removeEmptyGroup("NightColor", prefix);
        EXPECT_EQ(edited.text(), text);
    }
}

namespace {

// kwinrc as a user's Plasma leaves it, with groups and comments that must survive.
const std::string userKwinrc = "# KWin's settings\n[Desktops]\nNumber=2\nRows=1\n\n"
                               "[NightColor]\n# the user's own\nActive=true\nMode=Location\n"
                               "LatitudeFixed=40.4\n\n[Wayland]\nInputMethod[$e]=\n";

} // namespace

class KWinNightLightTest : public EngineFixture, public ::testing::WithParamInterface<const char*> {
  protected:
    // Declared ahead of kwinrc because members are initialised in the order of declaration and
    // kwinrc's path is built from the session.
    PrivateSession& session = sharedSession();
    std::unique_ptr<ChildProcess> kwin;
    std::filesystem::path kwinrc = session.config() / "kwinrc";
    std::filesystem::path saved = temp / "Zelvane/kwin-night-color.saved";
    // GetParam() can be used in a member initialiser because GoogleTest sets the parameter before
    // it constructs the fixture.
    KWinNightLight::Interface interface = std::string(GetParam()) == "kwin6"
                                              ? KWinNightLight::Interface::plasma6
                                              : KWinNightLight::Interface::plasma5;

    void SetUp() override {
        // Without a bus or GLib the tests are skipped on a developer's machine, but with CI set in
        // the environment they fail, so a build server cannot pass by quietly running none of
        // them.
        if (!session.ready() || !gio()) {
            if (std::getenv("CI")) FAIL() << "no private session bus";
            GTEST_SKIP() << "needs dbus-daemon and GLib";
        }
        writeText(kwinrc, userKwinrc);
        kwin = std::make_unique<ChildProcess>(session.environment() + " /usr/bin/python3 " +
                                              ZELVANE_DBUS_DIR "/fake_desktop.py " + GetParam());
        // Starting the process does not mean that it is on the bus yet. The first answered Calls
        // is the sign that it is; a signal sent earlier would not be in the record.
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
    // The output of the copy that holds the lock.
    std::unique_ptr<KWinNightLight> resident() {
        auto output = std::make_unique<KWinNightLight>(interface, kwinrc, saved);
        // takeOver() is what separates this output from one that merely exists. It also deals with
        // a saved copy left by an earlier run, so a test that wants to see that recovery only has
        // to call resident() again.
        output->takeOver();
        return output;
    }
    // Counts the entries equal to the call. The quotes of GVariant's text form are part of the
    // search, so 'ConfigChanged NightColor Mode' does not match an entry that goes on with
    // ",NightTemperature". This is needed where the same signal may already have been sent once
    // and heard() would be content with the old one.
    size_t heardTimes(const std::string& call) {
        std::string text = callsText().value_or("");
        size_t count = 0;
        for (size_t at = text.find("'" + call + "'"); at != std::string::npos;
             at = text.find("'" + call + "'", at + 1))
            ++count;
        return count;
    }
    // The value is GVariant text and is wrapped in <> to make a variant. A number needs its type
    // written out, as in "uint32 3400", because a bare 3400 would be read as an int32.
    bool setProperty(const std::string& name, const std::string& value) {
        return callSession("org.zelvane.Test", "/control", "org.zelvane.Test", "Set",
                           "('" + name + "', <" + value + ">)")
            .has_value();
    }
    bool heard(const std::string& call) {
        return waitFor(
            [&] { return callsText().value_or("").find("'" + call + "'") != std::string::npos; });
    }
    // Waits for a condition with a generous ceiling.
    template <class Condition> bool waitFor(Condition condition) {
        // The steady clock keeps the limit of 20 seconds independent of changes to the system's
        // time. The condition is tried before the limit is looked at, so a condition that already
        // holds returns without any sleep.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
};

// The values are passed to the script as its argument and compared in the fixture. GoogleTest
// numbers them, so a failure in ".../0" belongs to kwin6 and one in ".../1" to kwin5.
INSTANTIATE_TEST_SUITE_P(Plasma, KWinNightLightTest, ::testing::Values("kwin6", "kwin5"));

TEST_P(KWinNightLightTest, TheLookGoesIntoKwinrcAndKWinIsToldWhichEntriesChanged) {
    auto output = resident();
    KWinNightLight& nightLight = *output;
    // 2712.4 K is stored as the whole number 2712. Mode goes from Location to Constant and
    // NightTemperature is new, while Active was already true. The signal therefore names Mode and
    // NightTemperature but not Active.
    nightLight.write({2712.4, 0.8}, {});
    EXPECT_EQ(readText(kwinrc), "# KWin's settings\n[Desktops]\nNumber=2\nRows=1\n\n"
                                "[NightColor]\n# the user's own\nActive=true\nMode=Constant\n"
                                "LatitudeFixed=40.4\nNightTemperature=2712\n\n[Wayland]\n"
                                "InputMethod[$e]=\n");
    EXPECT_TRUE(heard("ConfigChanged NightColor Mode,NightTemperature"))
        << callsText().value_or("-");
    // The saved copy exists for as long as kwinrc holds values that are not the user's. A start
    // after a crash finds them through it, and restore() removes it.
    EXPECT_TRUE(std::filesystem::exists(saved));
    // 800 K is raised to 1000 K. Mode is Constant since the first write, so this time the signal
    // names the temperature alone.
    nightLight.write({800, 1.0}, {}); // below what KWin takes
    EXPECT_EQ(KConfigText(readText(kwinrc)).value("NightColor", "NightTemperature"), "1000");
    EXPECT_TRUE(heard("ConfigChanged NightColor NightTemperature"));
    EXPECT_EQ(KWinNightLight::shown(interface).kelvin, 1000u); // KWin reloaded the group
    nightLight.restore();
    EXPECT_EQ(readText(kwinrc), userKwinrc); // byte for byte
    EXPECT_FALSE(std::filesystem::exists(saved));
    EXPECT_TRUE(waitFor([&] { return KWinNightLight::shown(interface).kelvin == 6500u; }));
}

TEST_P(KWinNightLightTest, PreviewAndItsEndGoToKWin) {
    auto output = resident();
    KWinNightLight& nightLight = *output;
    // Both calls are made back to back, with no wait for the first to arrive, and both must turn
    // up in the record.
    nightLight.preview({1900, 0.75}, {});
    nightLight.endPreview();
    EXPECT_TRUE(heard("preview 1900"));
    EXPECT_TRUE(heard("stopPreview"));
    EXPECT_EQ(readText(kwinrc), userKwinrc); // a preview is no setting
}

// Plays a process that was killed and then started again. The saved copy may be put back only
// while kwinrc still holds what the killed run wrote: with 1900 still there the user's text
// returns, with 5500 there someone else has decided since and the file stays as found.
TEST_P(KWinNightLightTest, AtTheNextStartTheSavedValuesComeBackOnlyOverOurOwnLastWrite) {
    struct Case {
        const char* name;
        std::optional<std::string> userTemperature; // set in kwinrc after the kill
        // What leftToDesktop() must answer after the new start: true when the file no longer
        // matches the last write.
        bool left;
    } cases[] = {{"nothing changed", std::nullopt, false}, {"the user set 5500 K", "5500", true}};
    for (const Case& c : cases) {
        writeText(kwinrc, userKwinrc);
        {
            auto killed = resident();
            killed->write({1900, 1.0}, {});
        } // never restored
        // Destroying the output does not restore, so leaving the block has the effect of a kill.
        // This check makes sure the rest of the round starts from a changed file.
        ASSERT_NE(readText(kwinrc), userKwinrc);
        if (c.userTemperature) {
            KConfigText edited(readText(kwinrc));
            edited.set("NightColor", "NightTemperature", *c.userTemperature);
            writeText(kwinrc, edited.text());
        }
        // Taken after the user's edit, so in the second round it holds 5500 K and still
        // Mode=Constant from the killed run.
        std::string before = readText(kwinrc);
        // A copy that only reads (the menu dump) leaves all of it to the running one.
        KWinNightLight reader(interface, kwinrc, saved);
        // This output was constructed on the same files but takeOver() was not called on it, so
        // its write must change neither kwinrc nor the saved copy.
        reader.write({3000, 1.0}, {});
        EXPECT_EQ(readText(kwinrc), before) << c.name;
        EXPECT_TRUE(std::filesystem::exists(saved)) << c.name;
        auto next = resident();
        EXPECT_EQ(next->leftToDesktop(), c.left) << c.name;
        // In the second round the text stays whole, Mode=Constant included. This differs from a
        // change noticed while running, where the entries the user did not touch are given back.
        EXPECT_EQ(readText(kwinrc), c.left ? before : userKwinrc) << c.name;
        // The copy goes in both rounds. If it stayed after the user's change, a later start would
        // weigh the same old values again.
        EXPECT_FALSE(std::filesystem::exists(saved)) << c.name;
        // One more write and restore shows the state after the recovery: in the first round the
        // output works as usual and returns the user's text, in the second it keeps its hands off.
        next->write({2500, 1.0}, {});
        next->restore();
        EXPECT_EQ(readText(kwinrc), c.left ? before : userKwinrc) << c.name;
    }
}

TEST_P(KWinNightLightTest, AUserChangeLeavesTheRestToTheUserAtOnceAndIsAnnouncedAtQuit) {
    auto output = resident();
    KWinNightLight& nightLight = *output;
    nightLight.write({3000, 1.0}, {});
    KConfigText edited(readText(kwinrc));
    // 4500 differs from the 3000 just written, which is the only sign of a user's change that the
    // file offers.
    edited.set("NightColor", "NightTemperature", "4500"); // as the settings page writes it
    writeText(kwinrc, edited.text());
    // Between the edit and the reading of the file below, the test calls nothing but
    // leftToDesktop(). The question itself is therefore enough to notice the change and to give
    // back the other entries.
    EXPECT_TRUE(nightLight.leftToDesktop());
    KConfigText now(readText(kwinrc));
    EXPECT_EQ(now.value("NightColor", "NightTemperature"), "4500"); // theirs now
    EXPECT_EQ(now.value("NightColor", "Mode"), "Location");         // the rest given back at once
    // Once the setting is left to the user, later looks no longer reach the file, even though the
    // output is still in charge of the saved state.
    nightLight.write({2000, 1.0}, {});
    EXPECT_EQ(readText(kwinrc), now.text());
    // The same signal may have gone out when the entries were given back above, so its mere
    // presence would prove nothing. The count taken here must grow through restore().
    size_t before = heardTimes("ConfigChanged NightColor Active,Mode,NightTemperature");
    nightLight.restore();
    EXPECT_EQ(readText(kwinrc), now.text());
    // Whatever happened while running, KWin reloads what it was given back.
    EXPECT_TRUE(waitFor([&] {
        return heardTimes("ConfigChanged NightColor Active,Mode,NightTemperature") > before;
    })) << callsText().value_or("-");
}

TEST_P(KWinNightLightTest, AnEditWithoutNoticeIsAnnouncedAtQuit) {
    auto output = resident();
    output->write({3000, 1.0}, {});
    // The file is already as it should be when restore() runs, so comparing texts would find
    // nothing to do. KWin was told of 3000 K, though, and of nothing since, so all three entries
    // must be announced all the same.
    writeText(kwinrc, userKwinrc); // kwriteconfig5 without --notify puts the user's back
    output->restore();
    EXPECT_TRUE(heard("ConfigChanged NightColor Active,Mode,NightTemperature"))
        << callsText().value_or("-");
    EXPECT_EQ(readText(kwinrc), userKwinrc);
}

// kwinrc is the user's: read whole or not written, and given back byte for byte.
TEST_P(KWinNightLightTest, KwinrcIsEditedOnlyWholeAndGivenBackAsItWas) {
    // The first row carries a comment line of 5 << 20 bytes, which is 5 MiB, so a reader that
    // stops at 4 MiB would see only part of the file and could write back a shortened one. The
    // others cover a group that has to be added, a file that has to be created and entries whose
    // spacing must survive.
    struct Case {
        const char* name;
        std::optional<std::string> text; // absent: no kwinrc
    } cases[] = {
        {"larger than 4 MiB", userKwinrc + "# " + std::string(5 << 20, 'x') + "\n"},
        {"no NightColor group", "[Desktops]\nNumber=2"},
        {"no kwinrc", std::nullopt},
        {"spaced entries", "[NightColor]\nActive = false\nNightTemperature = 3000\n"},
    };
    for (const Case& c : cases) {
        // SetUp and the round before leave a kwinrc behind. Without this the row that has none
        // would start with one.
        std::filesystem::remove(kwinrc);
        if (c.text) writeText(kwinrc, *c.text);
        auto output = resident();
        output->write({2000, 1.0}, {});
        KConfigText during(readText(kwinrc));
        EXPECT_EQ(during.value("NightColor", "NightTemperature"), "2000") << c.name;
        if (c.text) {
            // Our entries add or change only a few bytes, so a file that has shrunk to half its
            // size was cut off while being written.
            EXPECT_GT(readText(kwinrc).size(), c.text->size() / 2) << c.name;
        }
        output->restore();
        // A kwinrc that was created for our entries must be gone again, not left behind empty.
        EXPECT_EQ(std::filesystem::exists(kwinrc), c.text.has_value()) << c.name;
        if (c.text) {
            // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both
            // texts, 5 MiB each in the first row.
            EXPECT_TRUE(readText(kwinrc) == *c.text) << c.name;
        }
    }
}

// A kwinrc is often a link into a directory of dotfiles. A write that renames a new file over the
// path would replace the link with a plain file, and a newly created file would have the default
// mode and the writer as its owner, so link, mode and owner are checked separately.
TEST_P(KWinNightLightTest, WritingKeepsTheFilesModeOwnerAndLink) {
    std::filesystem::path dotfiles = temp / "dotfiles";
    std::filesystem::create_directories(dotfiles);
    writeText(dotfiles / "kwinrc", userKwinrc);
    ::chmod((dotfiles / "kwinrc").c_str(), 0600);
    // Another owner only where we may give one (as root); the mode and the link everywhere.
    bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((dotfiles / "kwinrc").c_str(), 65534, 65534), 0);
    }
    std::filesystem::remove(kwinrc);
    std::filesystem::create_symlink(dotfiles / "kwinrc", kwinrc);
    auto output = resident();
    output->write({2000, 1.0}, {});
    struct stat status;
    ASSERT_EQ(::stat((dotfiles / "kwinrc").c_str(), &status), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(kwinrc));
    // st_mode also holds the file's type; the mask leaves the permission bits and the set-id and
    // sticky bits.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, root ? 65534u : ::geteuid());
    EXPECT_EQ(KConfigText(readText(kwinrc)).value("NightColor", "NightTemperature"), "2000");
    output->restore();
    EXPECT_TRUE(std::filesystem::is_symlink(kwinrc));
    // Read by the target's own path, so the text is known to have gone through the link and not
    // beside it.
    EXPECT_EQ(readText(dotfiles / "kwinrc"), userKwinrc);
    std::filesystem::remove(kwinrc);
    // What cannot be read whole is never written: one line said, the file as it was.
    ::mkfifo(kwinrc.c_str(), 0600);
    // Opening a FIFO for reading normally blocks until somebody opens it for writing, and nobody
    // does here. An output that opened it like a regular file would hang this test.
    auto fifo = resident();
    fifo->write({2000, 1.0}, {});
    fifo->restore();
    EXPECT_TRUE(std::filesystem::is_fifo(kwinrc));
    // Nothing was written, so there is nothing to give back, and a saved copy would mislead the
    // next start.
    EXPECT_FALSE(std::filesystem::exists(saved));
    // The directory is shared with the tests that follow, whose SetUp would otherwise write into
    // the FIFO.
    std::filesystem::remove(kwinrc);
}

// Three kinds of damage: a text cut off in the middle of a key, an empty file, and an entry that
// is not one of ours. In each case the user's values can no longer be known, and guessing at them
// from half a copy would be worse than removing our three entries.
TEST_P(KWinNightLightTest, ADamagedSavedCopyIsKeptAsideAndKWinGetsItsDefaults) {
    for (const char* damage : {"Active=true\nMode=Location\nNightTemp", "", "Colour=1\n"}) {
        writeText(kwinrc, userKwinrc);
        {
            auto killed = resident();
            killed->write({1900, 1.0}, {});
        }
        writeText(saved, damage);
        auto next = resident();
        // += appends to the name without a separator, which gives
        // "kwin-night-color.saved.damaged", and it works on a temporary, so saved itself stays as
        // it is.
        EXPECT_EQ(readText(std::filesystem::path(saved) += ".damaged"), damage);
        KConfigText after(readText(kwinrc));
        // Absent entries are what make KWin fall back on its defaults. LatitudeFixed below was not
        // ours to change and therefore stays.
        for (const char* key : {"Active", "Mode", "NightTemperature"})
            EXPECT_EQ(after.value("NightColor", key), std::nullopt) << key << " after " << damage;
        EXPECT_EQ(after.value("NightColor", "LatitudeFixed"), "40.4");
        EXPECT_TRUE(heard("ConfigChanged NightColor Active,Mode,NightTemperature"));
    }
    // A copy from before the group's and the file's entries were kept is whole.
    writeText(kwinrc, userKwinrc);
    {
        auto killed = resident();
        killed->write({1900, 1.0}, {});
    }
    // A key without an equals sign records that the user had no such entry. NightTemperature is
    // therefore removed, Mode goes back to Location, and the result is the user's text again.
    writeText(saved, "Active=true\nMode=Location\nNightTemperature\n");
    auto next = resident();
    EXPECT_EQ(readText(kwinrc), userKwinrc);
}

TEST_P(KWinNightLightTest, ThePauseAndWhetherKWinCanTintAreRead) {
    auto output = resident();
    EXPECT_EQ(output->desktopPause(), std::nullopt);
    ASSERT_TRUE(setProperty("inhibited", "true"));
    output->refresh();
    EXPECT_EQ(output->desktopPause(), "until resumed");
    EXPECT_TRUE(output->canTint());
    ASSERT_TRUE(setProperty("available", "false"));
    output->refresh();
    EXPECT_FALSE(output->canTint());
    // This asks the session itself and needs no output object, only which desktop to ask.
    EXPECT_FALSE(desktopNightLightCanTint(std::string(GetParam()) == "kwin6"
                                              ? DesktopNightLight::plasma6
                                              : DesktopNightLight::plasma5));
    // The two temperatures differ so that the line shows which one it uses. While inhibited is
    // still true, the pause is named and the target is left out.
    ASSERT_TRUE(setProperty("currentTemperature", "uint32 3400"));
    ASSERT_TRUE(setProperty("targetTemperature", "uint32 2700"));
    EXPECT_THAT(desktopNightLightLine(std::string(GetParam()) == "kwin6"
                                          ? DesktopNightLight::plasma6
                                          : DesktopNightLight::plasma5),
                HasSubstr("at 3400K, off until resumed"));
    ASSERT_TRUE(setProperty("inhibited", "false"));
    EXPECT_THAT(desktopNightLightLine(std::string(GetParam()) == "kwin6"
                                          ? DesktopNightLight::plasma6
                                          : DesktopNightLight::plasma5),
                HasSubstr("at 3400K (going to 2700K)"));
    ASSERT_TRUE(setProperty("running", "false")); // switched off: the target is not shown
    EXPECT_THAT(desktopNightLightLine(std::string(GetParam()) == "kwin6"
                                          ? DesktopNightLight::plasma6
                                          : DesktopNightLight::plasma5),
                ::testing::EndsWith("at 3400K"));
}

TEST_P(KWinNightLightTest, TheEnginesPreviewReachesKWinInAFewSteps) {
    displays.add(1);
    auto& nightLight = own<KWinNightLight>(interface, kwinrc, saved);
    nightLight.takeOver();
    // This is the fixture's own pointer, not a local variable as in the other tests. It has to be
    // set before makeEngine(), so that the engine drives this output.
    output = &nightLight;
    loop.advanceTo(at("2026-10-17 15:00"));
    makeEngine()->start();
    engine->preview();
    // Loop time, not real time: these steps carry the preview through to its end, which the
    // stopPreview below confirms.
    loop.advance(10);
    EXPECT_TRUE(heard("preview 1900")); // the medium warmth's night
    EXPECT_TRUE(heard("stopPreview"));
    std::string calls = callsText().value_or("");
    size_t previews = 0;
    // The space after "preview" and the small letter keep stopPreview out of the count.
    for (size_t at = calls.find("preview "); at != std::string::npos;
         at = calls.find("preview ", at + 1))
        ++previews;
    // The engine's loop may draw many frames during a preview, but each call to KWin is a message
    // on the bus, so only a handful may go out.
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
    // 3100 here and 3300 in GSettings are different on purpose of telling the sources apart: the
    // expected lines show that Plasma's temperature was read from kwinrc and GNOME's from its
    // settings.
    writeText(session.config() / "kwinrc", "[NightColor]\nNightTemperature=3100\n");
    // The session is shared, so keys set by earlier tests are cleared before the two that matter
    // are set.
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
        // The child must end before the wait below, which lasts until nobody answers any more.
        // Without it the next probe could still find the previous desktop.
        standIn.reset();
        // The next case starts on an empty bus.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (callSession("org.zelvane.Test", "/control", "org.zelvane.Test", "Calls", "()") &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(ScreenBackendChoice, ADesktopNightLightComesFirstInEitherSessionType) {
    // wayland and x each fill two of the fields, so a session type counts as both named and
    // reachable here. The desktop's night light is set by name afterwards.
    auto facts = [](bool wayland, bool gammaControl, bool x, DesktopNightLight desktop) {
        SessionFacts f{wayland, wayland, gammaControl, x, x};
        f.desktopNightLight = desktop;
        return f;
    };
    // The desktop rows also have X available, and still the night light wins. Without a desktop,
    // the wlroots row has X as well and gamma control goes first; X11 is used only where that is
    // missing.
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
    // The choice brings a title of its own, which does not depend on a temperature.
    EXPECT_EQ(chooseBackend(facts(true, false, false, DesktopNightLight::gnome)).title,
              "Screens: GNOME night light");
}
