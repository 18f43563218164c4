#include "AdoptedProcesses.hpp"
#include "Files.hpp"
#include "Guardian.hpp"
#include "TempDir.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

// A parent of a guardian in a process of its own, so that it can end as a crash does: `act`
// runs, then the process ends without a word. The guardian, once orphaned, writes what it
// kept to `result`. Returns the guardian's process, once the parent has ended.
std::optional<pid_t> parentEnding(const std::function<void(Guardian&)>& act,
                                  const std::filesystem::path& result) {
    int report[2];
    if (::pipe(report) != 0) return std::nullopt;
    pid_t parent = ::fork();
    if (parent == 0) {
        ::close(report[0]);
        auto guardian = Guardian::start(
            [result](const std::string& kept) { writeFileAtomically(result, kept); });
        if (!guardian) ::_exit(1);
        pid_t pid = guardian->pid();
        if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
        act(*guardian);
        ::_exit(0); // no destructor runs: the guardian hears no word
    }
    ::close(report[1]);
    pid_t guardian = -1;
    bool read = ::read(report[0], &guardian, sizeof guardian) == sizeof guardian;
    ::close(report[0]);
    bool ended = AdoptedProcesses::waitForEnd(parent, 30000);
    if (!read || !ended) return std::nullopt;
    return guardian;
}

} // namespace

// What the guardian was given lives in its memory: after the parent's end it has it, the last
// given, however large, whatever a disk could have kept.
TEST(Guardian, AnOrphanedGuardianHasWhatItWasLastGiven) {
    AdoptedProcesses adopted;              // the guardians, once their parents have gone
    const std::string large(3 << 20, 'b'); // far beyond a socket's buffer
    const struct {
        const char* what;
        std::function<void(Guardian&)> act;
        std::optional<std::string> kept; // absent: nothing ran
    } cases[] = {
        {"given twice, then armed",
         [&](Guardian& g) {
             g.keep("first");
             g.keep(large);
             g.arm();
         },
         large},
        {"armed first, then given",
         [](Guardian& g) {
             g.arm();
             g.keep("bases");
         },
         "bases"},
        {"armed, never given", [](Guardian& g) { g.arm(); }, ""},
        {"given, never armed", [](Guardian& g) { g.keep("bases"); }, std::nullopt},
        {"released",
         [](Guardian& g) {
             g.keep("bases");
             g.arm();
             g.release();
         },
         std::nullopt},
        {"too much to keep",
         [](Guardian& g) {
             g.keep("bases");
             g.keep(std::string(Guardian::largestKept + 1, 'x'));
             g.arm();
         },
         "bases"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        auto guardian = parentEnding(c.act, temp / "kept");
        ASSERT_TRUE(guardian);
        ASSERT_TRUE(AdoptedProcesses::waitForEnd(*guardian, 30000));
        auto kept = readFile(temp / "kept", Guardian::largestKept);
        EXPECT_EQ(kept.has_value(), c.kept.has_value());
        if (kept && c.kept) {
            EXPECT_EQ(kept->size(), c.kept->size());
            EXPECT_TRUE(*kept == *c.kept);
        }
    }
}
