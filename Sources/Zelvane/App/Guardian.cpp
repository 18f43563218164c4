#include "Guardian.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelvane {

namespace {

constexpr char armWord = 'a', releaseWord = 'q';

[[noreturn]] void watchParent(int fd, const std::function<void()>& orphaned) {
    ::prctl(PR_SET_NAME, "zelvane-guard");
    // Keep nothing of the parent's open but this end (its lock, its sockets, its X connection).
    if (fd != 3) {
        ::dup2(fd, 3);
        fd = 3;
    }
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The terminal's Ctrl-C and hang-up reach the whole group; the parent quits cleanly on them
    // and says so, while this child must stay for the case where it cannot.
    for (int signal : {SIGINT, SIGHUP, SIGQUIT, SIGPIPE})
        ::signal(signal, SIG_IGN);
    bool armed = false;
    for (;;) {
        char word;
        ssize_t n = ::read(fd, &word, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n == 1 && word == armWord) {
            armed = true;
            continue;
        }
        if (n == 1 && word == releaseWord) ::_exit(0);
        if (n == 1) continue;
        if (armed) orphaned(); // the parent ended without a word
        ::_exit(0);
    }
}

} // namespace

std::unique_ptr<Guardian> Guardian::start(std::function<void()> orphaned) {
    // A socket pair rather than a pipe: a word sent after the child died raises no SIGPIPE.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]), ::close(fds[1]);
        return nullptr;
    }
    if (pid == 0) {
        ::close(fds[1]);
        watchParent(fds[0], orphaned);
    }
    ::close(fds[0]);
    return std::unique_ptr<Guardian>(new Guardian(fds[1], pid));
}

Guardian::~Guardian() {
    release();
}

void Guardian::send(char word) {
    if (fd_ < 0) return;
    while (::send(fd_, &word, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

void Guardian::arm() {
    send(armWord);
}

void Guardian::release() {
    if (fd_ < 0) return;
    send(releaseWord);
    ::close(fd_);
    fd_ = -1;
    ::waitpid(pid_, nullptr, 0); // it exits at once on the word
}

} // namespace zelvane
