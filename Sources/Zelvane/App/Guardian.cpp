#include "Guardian.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelvane {

namespace {

// Words of one byte; `keepWord` is followed by a 4-byte length and that many bytes.
constexpr char armWord = 'a', releaseWord = 'q', keepWord = 'k';

// All `size` bytes, or false at the end of the connection.
bool readAll(int fd, char* into, size_t size) {
    while (size > 0) {
        ssize_t n = ::read(fd, into, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into += n, size -= size_t(n);
    }
    return true;
}

[[noreturn]] void watchParent(int fd, const std::function<void(const std::string&)>& orphaned) {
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
    std::string kept;
    char word;
    while (readAll(fd, &word, 1)) {
        if (word == armWord) armed = true;
        if (word == releaseWord) ::_exit(0);
        if (word != keepWord) continue;
        std::uint32_t size;
        if (!readAll(fd, reinterpret_cast<char*>(&size), sizeof size) ||
            size > Guardian::largestKept)
            break;
        std::string bytes(size, '\0');
        if (!readAll(fd, bytes.data(), size)) break;
        kept = std::move(bytes);
    }
    if (armed) orphaned(kept); // the parent ended without a word
    ::_exit(0);
}

} // namespace

std::unique_ptr<Guardian> Guardian::start(std::function<void(const std::string&)> orphaned) {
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

void Guardian::send(std::string_view bytes) {
    // The child reads at once, so a blocking send waits for no one.
    while (fd_ >= 0 && !bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // the child is gone
        bytes.remove_prefix(size_t(n));
    }
}

void Guardian::arm() {
    send({&armWord, 1});
}

void Guardian::keep(std::string_view bytes) {
    if (bytes.size() > largestKept) return;
    std::uint32_t size = std::uint32_t(bytes.size());
    std::string message(1, keepWord);
    message.append(reinterpret_cast<const char*>(&size), sizeof size);
    message.append(bytes);
    send(message);
}

void Guardian::release() {
    if (fd_ < 0) return;
    send({&releaseWord, 1});
    ::close(fd_);
    fd_ = -1;
    ::waitpid(pid_, nullptr, 0); // it exits at once on the word
}

} // namespace zelvane
