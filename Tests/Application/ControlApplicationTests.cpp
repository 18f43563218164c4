// The whole program driven as scripts, keys and status bars drive it: the command-line words
// with and without a running copy, `--status --json --follow`, and PropertiesChanged over a dusk
// on a clock sixty times as fast.
#include "PrivateNetwork.hpp"
#include "RemoteControl.hpp"
#include "StandInBus.hpp"
#include "TempDir.hpp"
#include "WholeProgram.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

const std::string program = ZELVANE_BINARY;

struct Outcome {
    std::string out, err;
    int status;
};

class ControlApplicationTest : public ::testing::Test {
  protected:
    TempDir temp;
    EventLoop events;
    std::unique_ptr<StandInBus> bus;

    void SetUp() override {
        ZELVANE_REQUIRE_PRIVATE_NETWORK();
        bus = std::make_unique<StandInBus>(events, ZELVANE_DBUS_DIR "/bus.conf",
                                           ZELVANE_DBUS_DIR "/fake_services.py", "",
                                           "org.zelvane.Test");
        if (!bus->ready()) {
            if (std::getenv("CI")) FAIL() << "the private session bus did not start";
            GTEST_SKIP() << "no dbus-daemon or python3-dbus";
        }
    }
    void TearDown() override { bus.reset(); }

    // Without `withBus`, no session bus at all (the runtime directory holds no bus socket).
    std::string environment(const std::string& clock = "", bool withBus = true) const {
        return "env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS TZ=Europe/Madrid " +
               (withBus ? "DBUS_SESSION_BUS_ADDRESS=" + quoted(bus->address()) + " " : "") +
               ownDirectories(temp) + (clock.empty() ? "" : fakeClock(clock));
    }
    // The program started at a Madrid instant, its clock running on from there.
    std::unique_ptr<ChildProcess> launch(const std::string& clock) {
        auto app = std::make_unique<ChildProcess>(environment(clock) + quoted(program),
                                                  (temp / "output.txt").string());
        pumpUntil(
            events, [&] { return bus->hasOwner(RemoteControl::busName); }, 30000);
        return app;
    }
    // The process that owns a name on the bus.
    std::uint32_t ownerPid(const std::string& name) {
        DBus::Message reply =
            bus->ask(bus->bus()
                         .method("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "GetConnectionUnixProcessID")
                         .append(name));
        std::uint32_t pid = 0;
        reply.read(pid);
        return pid;
    }
    // A word of the command line, as a script runs it.
    Outcome word(const std::string& words, bool withBus = true) {
        auto result = runProgram(environment("", withBus) + quoted(program) + " " + words + " 2>" +
                                 quoted((temp / "err.txt").string()));
        return {result.output, readText(temp / "err.txt"), result.status};
    }
    std::string settings() { return readText(temp / "data/Zelvane/settings.json"); }
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST_F(ControlApplicationTest, TheWordsReachTheRunningCopy) {
    auto app = launch("@2026-10-17 21:40:00");
    ASSERT_TRUE(bus->hasOwner(RemoteControl::busName)) << readText(temp / "output.txt");
    const struct {
        const char* words;
        int status;
        std::function<bool()> holds; // what the settings, /state and --status show after it
    } cases[] = {
        {"--pause 60", 0,
         [&] {
             return has(settings(), "\"pausedUntil\": \"2026-10-17T20:4") &&
                    has(bridgeState(), "\"paused\":true") &&
                    word("--status").out.starts_with("Off until 22:4");
         }},
        {"--resume", 0,
         [&] {
             return !has(settings(), "pausedUntil") && has(bridgeState(), "\"paused\":false") &&
                    word("--status")
                        .out.starts_with("Before bed - 3300K, 98% brightness; "
                                         "bedtime 23:30 (default)\n");
         }},
        {"--toggle", 0, [&] { return word("--status").out.starts_with("Off until 08:2"); }},
        {"--toggle", 0, [&] { return word("--status").out.starts_with("Before bed"); }},
        {"--pause morning", 0, [&] { return word("--status").out.starts_with("Off until 08:2"); }},
        {"--resume", 0, [&] { return has(bridgeState(), "\"paused\":false"); }},
        {"--preview", 0, [&] { return true; }},
        // Stockholm, picked up at once: the sun sets there an hour before Madrid's.
        {"--location 59.33,18.07", 0,
         [&] {
             return has(settings(), "\"locationOverride\"") &&
                    has(word("--status --json").out, "\"sunset\":\"17:34\"");
         }},
        {"--location auto", 0,
         [&] {
             return !has(settings(), "locationOverride") &&
                    has(word("--status --json").out, "\"sunset\":\"19:31\"");
         }},
        {"--pause 0", 2, [&] { return !has(settings(), "pausedUntil"); }},
        {"--location 59.33", 2, [&] { return !has(settings(), "locationOverride"); }},
    };
    for (const auto& c : cases) {
        Outcome outcome = word(c.words);
        EXPECT_EQ(outcome.status, c.status) << c.words << ": " << outcome.err;
        EXPECT_TRUE(waitFor(c.holds, 20000)) << c.words << "\n" << settings();
    }
    // One program all along: none of the words started another or asked for its window.
    EXPECT_TRUE(app->running());
    EXPECT_EQ(ownerPid(RemoteControl::busName), std::uint32_t(app->pid()));
    EXPECT_FALSE(bus->hasOwner("org.zelvane.ZelvaneWindow"));
    EXPECT_EQ(app->endWith(SIGTERM), 0) << readText(temp / "output.txt");
}

TEST_F(ControlApplicationTest, WithoutARunningCopyTheWordsSaySoOrWorkLocally) {
    const struct {
        const char* words;
        int status;
        const char* err;      // standard error, exactly; null: a part of it
        const char* errPart;  // what standard error holds
        const char* outMatch; // standard output, as a pattern
    } cases[] = {
        {"--pause", 1, "zelvane: not running\n", nullptr, ""},
        {"--pause 30", 1, "zelvane: not running\n", nullptr, ""},
        {"--pause morning", 1, "zelvane: not running\n", nullptr, ""},
        {"--resume", 1, "zelvane: not running\n", nullptr, ""},
        {"--toggle", 1, "zelvane: not running\n", nullptr, ""},
        {"--preview", 1, "zelvane: not running\n", nullptr, ""},
        {"--pause 10081", 2, nullptr, "a pause lasts 1 to 10080 minutes", ""},
        {"--pause soon", 2, nullptr, "--pause takes minutes or morning", ""},
        {"--status", 0, "", nullptr,
         R"((Day|Evening|Before bed|Night|Morning) - \d+00K(, \d+% brightness)?; bedtime 23:30 )"
         R"(\(default\) \(not running\)\n)"},
        {"--location 91,0", 2, nullptr, "'91,0' is not on the Earth", ""},
        {"--location -33.87,200", 2, nullptr, "is not on the Earth", ""},
        {"--location 59.33", 2, nullptr, "'59.33' is not a place: give LAT,LON", ""},
        {"--location 59.33N,18.07E", 2, nullptr, "is not a place", ""},
        {"--location", 2, nullptr, "is not a place", ""},
        {"--location 59.33,18.07", 0, "", nullptr, ""},
    };
    // With a session bus where nothing owns the name, and with no session bus at all.
    for (bool withBus : {true, false}) {
        for (const auto& c : cases) {
            Outcome outcome = word(c.words, withBus);
            SCOPED_TRACE(std::string(c.words) + (withBus ? "" : " without a session bus"));
            EXPECT_EQ(outcome.status, c.status) << outcome.err;
            if (c.err)
                EXPECT_EQ(outcome.err, c.err);
            else
                EXPECT_TRUE(has(outcome.err, c.errPart)) << outcome.err;
            EXPECT_TRUE(std::regex_match(outcome.out, std::regex(c.outMatch))) << outcome.out;
        }
        // The place went into the settings, as the report shows.
        EXPECT_TRUE(has(settings(), "\"locationOverride\": {\n    \"latitude\": 59.33,"))
            << settings();
        EXPECT_TRUE(has(word("--print-schedule", withBus).out,
                        "\nLocation: 59.3300, 18.0700 (set by you)\n"));
        nlohmann::json line = nlohmann::json::parse(word("--status --json", withBus).out);
        EXPECT_EQ(line["running"], false);
        EXPECT_EQ(line["class"].back(), "not-running");
        EXPECT_EQ(line["text"], "off");
        EXPECT_EQ(word("--location auto", withBus).status, 0);
        EXPECT_FALSE(has(settings(), "locationOverride")) << settings();
    }
    // Nothing was started: no copy took the name.
    EXPECT_FALSE(bus->hasOwner(RemoteControl::busName));
}

TEST_F(ControlApplicationTest, StatusJsonFollowPrintsANewLineAfterAPause) {
    auto app = launch("@2026-10-17 21:40:00");
    ChildProcess follower(environment() + quoted(program) + " --status --json --follow",
                          (temp / "follow.txt").string());
    auto lines = [&] {
        std::vector<nlohmann::json> parsed;
        std::istringstream in(readText(temp / "follow.txt"));
        for (std::string line; std::getline(in, line);)
            parsed.push_back(nlohmann::json::parse(line, nullptr, false));
        return parsed;
    };
    auto last = [&](const char* key, const nlohmann::json& value) {
        auto all = lines();
        return !all.empty() && all.back().is_object() && all.back()[key] == value;
    };
    ASSERT_TRUE(waitFor([&] { return last("running", true); })) << readText(temp / "follow.txt");
    nlohmann::json first = lines().back();
    EXPECT_EQ(first["class"], nlohmann::json::array({"before-bed"}));
    EXPECT_EQ(first["alt"], "before-bed");
    EXPECT_EQ(first["text"], "3300K");
    EXPECT_EQ(first["percentage"], std::lround(first["level"].get<double>() * 100 / 3));
    EXPECT_TRUE(has(first["tooltip"], "Before bed - 3300K")) << first["tooltip"];

    size_t before = lines().size();
    EXPECT_EQ(word("--pause 60").status, 0);
    EXPECT_TRUE(waitFor([&] { return last("paused", true); })) << readText(temp / "follow.txt");
    EXPECT_GT(lines().size(), before);
    EXPECT_EQ(lines().back()["text"], "off");
    EXPECT_EQ(lines().back()["class"], nlohmann::json::array({"before-bed", "paused"}));
    // The copy quits: the line says so, and the follower stays for its next start.
    EXPECT_EQ(app->endWith(SIGTERM), 0);
    EXPECT_TRUE(waitFor([&] { return last("running", false); })) << readText(temp / "follow.txt");
    EXPECT_TRUE(follower.running());
}

TEST_F(ControlApplicationTest, PropertiesChangedComesOncePerTickOverADuskNeverPerFrame) {
    // Each ten-second tick is ten minutes of the dusk: every tick a new level, and a glide of
    // a second and a half of frames to its look.
    std::vector<DBus::Dict> heard;
    Handle listening =
        bus->bus().subscribe({RemoteControl::busName, RemoteControl::objectPath,
                              "org.freedesktop.DBus.Properties", "PropertiesChanged", ""},
                             [&](DBus::Message& signal) {
                                 std::string interface;
                                 DBus::Dict changed;
                                 if (signal.read(interface, changed)) heard.push_back(changed);
                             });
    auto started = std::chrono::steady_clock::now();
    auto app = launch("@2026-10-17 19:40:00 x60");
    auto levels = [&] {
        int count = 0;
        for (const DBus::Dict& changed : heard)
            count += int(changed.count("Level"));
        return count;
    };
    ASSERT_TRUE(pumpUntil(
        events, [&] { return levels() >= 4; }, 120000))
        << heard.size() << "\n"
        << readText(temp / "output.txt");
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A tick every ten seconds, and one more after the first read of the nights.
    EXPECT_LE(int(heard.size()), int(seconds / 10) + 3) << "over " << seconds << " s";
    // Each one tells a change: a later, warmer look than the one before.
    double level = -1;
    std::uint32_t kelvin = 6501;
    for (const DBus::Dict& changed : heard) {
        ASSERT_TRUE(changed.count("Level"));
        const double* now = std::get_if<double>(&changed.at("Level"));
        ASSERT_TRUE(now);
        EXPECT_GT(*now, level);
        level = *now;
        if (!changed.count("Temperature")) continue;
        const std::uint32_t* warmer = std::get_if<std::uint32_t>(&changed.at("Temperature"));
        ASSERT_TRUE(warmer);
        EXPECT_LT(*warmer, kelvin);
        kelvin = *warmer;
    }
    EXPECT_LT(kelvin, 6000u);
    EXPECT_EQ(app->endWith(SIGTERM), 0) << readText(temp / "output.txt");
}
