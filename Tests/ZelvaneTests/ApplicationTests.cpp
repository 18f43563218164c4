// The whole program in application mode, without a display: the browser bridge on the real
// port, the single instance and every termination signal.
#include "LoopbackClient.hpp"
#include "PrivateNetwork.hpp"
#include "Program.hpp"
#include "TempDir.hpp"

#include <gtest/gtest.h>
#include <regex>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

const std::string program = ZELVANE_BINARY;

class ApplicationTest : public ::testing::Test {
  protected:
    TempDir temp;
    void SetUp() override { ZELVANE_REQUIRE_PRIVATE_NETWORK(); }
    // Both display variables are removed, and the data, config and runtime directories lie in the
    // temp directory, so copies started by one test share their files with each other and not with
    // the user's own. The trailing space lets the quoted program follow directly.
    std::string environment() const {
        return "env -u DISPLAY -u WAYLAND_DISPLAY TZ=Europe/Madrid XDG_DATA_HOME=" +
               quoted(temp / "data") + " XDG_CONFIG_HOME=" + quoted(temp / "config") +
               " XDG_RUNTIME_DIR=" + quoted(temp.path()) + " ";
    }
    std::unique_ptr<ChildProcess> launch() {
        return std::make_unique<ChildProcess>(environment() + quoted(program),
                                              (temp / "output.txt").string());
    }
    // The answer to GET /state once the server listens, or empty text.
    std::string state(int timeoutMs = 5000) {
        // Only the sleeps are counted, not the time curl takes: 5000 allows 100 attempts, and each
        // may add up to 2 s of its own.
        for (int waited = 0; waited < timeoutMs; waited += 50) {
            auto answer = runProgram("curl -s --max-time 2 http://127.0.0.1:38471/state");
            if (answer.status == 0 && !answer.output.empty()) return answer.output;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }
};

} // namespace

TEST_F(ApplicationTest, ServesTheStateAndStaysTheOnlyInstance) {
    auto first = launch();
    std::string answer = state();
    // The environment fixes the zone but not the clock, so the level is matched by form alone: one
    // digit from 0 to 3 and exactly three decimals, as in 1.500.
    EXPECT_TRUE(std::regex_match(answer, std::regex(R"(\{"level":[0-3]\.\d{3},"paused":false\})")))
        << answer;
    EXPECT_EQ(readText(temp / "output.txt"),
              "Zelvane: no graphical session; running without a tray icon\n");

    ChildProcess second(environment() + quoted(program));
    EXPECT_EQ(second.wait(3000), 0);
    EXPECT_TRUE(first->running());
    EXPECT_FALSE(state().empty());
    // The shipped extension was copied out for the browser.
    EXPECT_TRUE(std::filesystem::exists(temp / "data/Zelvane/Comet Extension/manifest.json"));
}

TEST_F(ApplicationTest, EveryTerminationSignalQuitsCleanly) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        auto app = launch();
        // An answer is awaited first, since a signal that came before the program had set up its
        // handling could end it by the default action and not with status 0.
        ASSERT_FALSE(state().empty()) << signal;
        app->signal(signal);
        EXPECT_EQ(app->wait(5000), 0) << signal;
    }
}

TEST_F(ApplicationTest, ALockLeftByACrashedCopyDoesNotBlock) {
    auto crashed = launch();
    ASSERT_FALSE(state().empty());
    // SIGKILL can't be caught, so the program has no chance to tidy up its directories before the
    // next copy uses them.
    crashed->signal(SIGKILL);
    crashed->wait(3000);
    auto next = launch();
    EXPECT_FALSE(state().empty());
    EXPECT_TRUE(next->running());
}
