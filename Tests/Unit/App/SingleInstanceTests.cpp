#include "SingleInstance.hpp"

#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace zelvane;

namespace {

// A name of this test's own: the abstract namespace is shared by the whole machine.
std::string testName() {
    return "zelvane-test-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// A runtime directory of the test's own, as the user's is: only its owner may write to it.
class RuntimeDirectory {
  public:
    RuntimeDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zelvane-run-XXXXXX");
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~RuntimeDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::filesystem::path lockFile() const { return path_ / "zelvane.lock"; }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

struct Guard {
    std::string what;
    std::optional<std::filesystem::path> lockFile;
};
// The lock file in a runtime directory, and the socket's name alone where there is none.
std::vector<Guard> guards(const RuntimeDirectory& runtime) {
    return {{"with a lock file", runtime.lockFile()}, {"without a runtime directory", {}}};
}

// Another user (nobody) holding `name`, listening or merely bound, until destroyed.
class OtherUserHolds {
  public:
    OtherUserHolds(const std::string& name, bool listens, int names = 1) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path + 1, name.data(), name.size());
            auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) ::_exit(1);
            if (listens && ::listen(fd, 4) != 0) ::_exit(1);
            for (int more = 1; more < names; ++more) { // the names tried after the first
                int other = ::socket(AF_UNIX, SOCK_STREAM, 0);
                std::string next = name + "-" + std::to_string(more);
                std::memcpy(address.sun_path + 1, next.data(), next.size());
                length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + next.size());
                if (::bind(other, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
                    (listens && ::listen(other, 4) != 0))
                    ::_exit(1);
            }
            char ok = 'y';
            if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char ok = 0;
        holding_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~OtherUserHolds() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool holding() const { return holding_; }

  private:
    pid_t pid_ = -1;
    bool holding_ = false;
};

} // namespace

TEST(SingleInstance, TheFirstHoldsTheLockLaterOnesSeeItAndItGoesWithItsHolder) {
    RuntimeDirectory runtime;
    for (const auto& [what, lockFile] : guards(runtime)) {
        SCOPED_TRACE(what);
        std::string name = testName() + (lockFile ? "-l" : "-n");
        {
            SingleInstance first(name, lockFile);
            EXPECT_TRUE(first.held());
            EXPECT_GE(first.descriptor(), 0); // where a later start finds it
            EXPECT_FALSE(first.anotherRuns());
            SingleInstance second(name, lockFile);
            EXPECT_FALSE(second.held());
            EXPECT_TRUE(second.anotherRuns());
        }
        SingleInstance after(name, lockFile); // no lock left behind
        EXPECT_TRUE(after.held());
    }
}

TEST(SingleInstance, TheHolderAnswersEveryAskerSoItsQueueNeverFills) {
    std::string name = testName();
    SingleInstance holder(name, std::nullopt);
    ASSERT_TRUE(holder.held());
    for (int i = 0; i < 100; ++i) {
        SingleInstance later(name, std::nullopt);
        ASSERT_TRUE(later.anotherRuns()) << i;
        holder.answerWaiting();
    }
}

namespace {

// What each of `count` processes, started together, found: how many hold the lock and how
// many saw another copy. Each keeps what it holds until all have answered.
std::pair<int, int> startTogether(int count, const std::string& name,
                                  const std::optional<std::filesystem::path>& lockFile) {
    int go[2], answers[2], end[2];
    if (::pipe(go) != 0 || ::pipe(answers) != 0 || ::pipe(end) != 0) return {-1, -1};
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(go[1]), ::close(answers[0]), ::close(end[1]);
            char byte;
            if (::read(go[0], &byte, 1) != 0) ::_exit(1); // all at once, when the pipe closes
            SingleInstance instance(name, lockFile);
            char answer = instance.held() ? 'h' : instance.anotherRuns() ? 'a' : 'u';
            if (::write(answers[1], &answer, 1) != 1) ::_exit(1);
            (void)!::read(end[0], &byte, 1); // holding until the test has every answer
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(go[0]), ::close(answers[1]), ::close(end[0]);
    ::close(go[1]);
    int holders = 0, others = 0;
    char answer;
    for (int i = 0; i < count && ::read(answers[0], &answer, 1) == 1; ++i) {
        holders += answer == 'h';
        others += answer == 'a';
    }
    ::close(end[1]);
    ::close(answers[0]);
    for (pid_t pid : children)
        ::waitpid(pid, nullptr, 0);
    return {holders, others};
}

} // namespace

// Fifty copies started at once leave one running, with and without a runtime directory: a
// name whose holder has not answered yet is asked again, never passed over.
TEST(SingleInstance, ManyCopiesStartedAtOnceLeaveOneRunning) {
    RuntimeDirectory runtime;
    for (const auto& [what, lockFile] : guards(runtime)) {
        SCOPED_TRACE(what);
        auto [holders, others] = startTogether(50, testName() + (lockFile ? "-l" : "-n"), lockFile);
        EXPECT_EQ(holders, 1);
        EXPECT_EQ(others, 49);
    }
}

// The lock file is taken only where no other user can make it or hold it first: in a
// directory of the user's own that nobody else may write to, and never through a link.
TEST(SingleInstance, TheLockFileIsTakenOnlyWhereNoOtherUserCanWrite) {
    struct Case {
        const char* what;
        std::filesystem::perms mode;
        bool link;
        bool taken;
    } cases[] = {
        {"the user's own directory", std::filesystem::perms::owner_all, false, true},
        {"a directory anyone may write to", std::filesystem::perms::all, false, false},
        {"a link in place of the file", std::filesystem::perms::owner_all, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RuntimeDirectory runtime;
        std::filesystem::permissions(runtime.path(), c.mode);
        auto target = runtime.path() / "elsewhere";
        if (c.link) std::filesystem::create_symlink(target, runtime.lockFile());
        SingleInstance instance(testName() + "-" + std::to_string(&c - cases), runtime.lockFile());
        EXPECT_TRUE(instance.held()); // by its name alone where the file is not taken
        EXPECT_FALSE(std::filesystem::exists(target));
        int probe = ::open(runtime.lockFile().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        bool locked = probe >= 0 && ::flock(probe, LOCK_EX | LOCK_NB) != 0;
        if (probe >= 0) ::close(probe);
        EXPECT_EQ(locked, c.taken);
    }
}

TEST(SingleInstance, ANameHeldByAnotherUserIsPassedOver) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    for (bool listens : {true, false}) {
        SCOPED_TRACE(listens ? "listening" : "bound only");
        std::string name = testName() + (listens ? "-l" : "-b");
        OtherUserHolds squatter(name, listens);
        ASSERT_TRUE(squatter.holding());
        SingleInstance first(name, std::nullopt);
        EXPECT_TRUE(first.held());
        EXPECT_FALSE(first.anotherRuns());
        SingleInstance second(name,
                              std::nullopt); // passes over the same name, then finds the first
        EXPECT_TRUE(second.anotherRuns());
    }
}

// Another user who holds every name cannot switch the lock off: the lock file decides.
TEST(SingleInstance, AnotherUserHoldingEveryNameCannotSwitchTheLockOff) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    RuntimeDirectory runtime;
    std::string name = testName();
    OtherUserHolds squatter(name, true, 8);
    ASSERT_TRUE(squatter.holding());
    SingleInstance first(name, runtime.lockFile());
    EXPECT_TRUE(first.held());
    EXPECT_FALSE(first.anotherRuns());
    SingleInstance second(name, runtime.lockFile());
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(second.anotherRuns());
}
