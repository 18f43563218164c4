#include "SingleInstance.hpp"

#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zelvane;

namespace {

// A name of this test's own: the abstract namespace is shared by the whole machine.
std::string testName() {
    return "zelvane-test-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Another user (nobody) holding `name`, listening or merely bound, until destroyed.
class OtherUserHolds {
  public:
    OtherUserHolds(const std::string& name, bool listens) {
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

TEST(SingleInstance, TheFirstHoldsTheNameLaterOnesSeeItAndItGoesWithItsHolder) {
    std::string name = testName();
    {
        SingleInstance first(name);
        EXPECT_TRUE(first.held());
        EXPECT_FALSE(first.anotherRuns());
        SingleInstance second(name);
        EXPECT_FALSE(second.held());
        EXPECT_TRUE(second.anotherRuns());
    }
    SingleInstance after(name); // no file or lock left behind
    EXPECT_TRUE(after.held());
}

TEST(SingleInstance, TheHolderAnswersEveryAskerSoItsQueueNeverFills) {
    std::string name = testName();
    SingleInstance holder(name);
    ASSERT_TRUE(holder.held());
    for (int i = 0; i < 100; ++i) {
        SingleInstance later(name);
        ASSERT_TRUE(later.anotherRuns()) << i;
        holder.answerWaiting();
    }
}

TEST(SingleInstance, ANameHeldByAnotherUserIsPassedOver) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    for (bool listens : {true, false}) {
        SCOPED_TRACE(listens ? "listening" : "bound only");
        std::string name = testName() + (listens ? "-l" : "-b");
        OtherUserHolds squatter(name, listens);
        ASSERT_TRUE(squatter.holding());
        SingleInstance first(name);
        EXPECT_TRUE(first.held());
        EXPECT_FALSE(first.anotherRuns());
        SingleInstance second(name); // passes over the same name, then finds the first
        EXPECT_TRUE(second.anotherRuns());
    }
}
