#include "SingleInstance.hpp"

#include "Log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zelvane {

namespace {

// Names tried in turn when other users hold the earlier ones.
constexpr int namesToTry = 8;

sockaddr_un abstractAddress(const std::string& name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A leading zero byte puts the name in the abstract namespace: no file, no directory.
    size_t size = std::min(name.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, name.data(), size);
    length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size);
    return address;
}

// Whether a copy of this user's answers on the name: the listener's credentials, which the
// kernel records when it starts listening, say who holds it.
bool heldByThisUser(const sockaddr_un& address, socklen_t length) {
    // A copy that started a moment earlier may have the name but not be listening yet, and
    // one that has not answered yet may have its queue full: both are asked again.
    int refused = 0, busy = 0;
    while (refused < 20 && busy < 500) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            ucred peer{};
            socklen_t size = sizeof peer;
            bool ours = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
                        peer.pid > 0 && peer.uid == ::getuid();
            ::close(fd);
            return ours;
        }
        int error = errno;
        ::close(fd);
        if (error == ECONNREFUSED)
            ++refused;
        else if (error == EAGAIN)
            ++busy;
        else
            return false;
        ::usleep(10'000);
    }
    return false; // a name that never answers is not ours to obey
}

enum class Lock { held, busy, unusable };

// The lock file, taken only in a directory that no other user can write to (so that no one
// else can make it or hold it first), and only as a regular file of this user's.
Lock takeLock(const std::filesystem::path& file, int& fd) {
    struct stat directory;
    if (::stat(file.parent_path().c_str(), &directory) != 0 || !S_ISDIR(directory.st_mode) ||
        directory.st_uid != ::getuid() || (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Lock::unusable;
    int opened = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (opened < 0) return Lock::unusable;
    struct stat status;
    if (::fstat(opened, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid()) {
        ::close(opened);
        return Lock::unusable;
    }
    if (::flock(opened, LOCK_EX | LOCK_NB) == 0) {
        fd = opened;
        return Lock::held;
    }
    bool busy = errno == EWOULDBLOCK;
    ::close(opened);
    return busy ? Lock::busy : Lock::unusable;
}

} // namespace

std::string SingleInstance::defaultName() {
    return "zelvane-" + std::to_string(::getuid());
}

std::optional<std::filesystem::path> SingleInstance::defaultLockFile() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return std::nullopt;
    return std::filesystem::path(runtime) / "zelvane.lock";
}

SingleInstance::SingleInstance(const std::string& name,
                               const std::optional<std::filesystem::path>& lockFile) {
    if (lockFile) {
        Lock lock = takeLock(*lockFile, lockFd_);
        if (lock == Lock::busy) {
            anotherRuns_ = true;
            return;
        }
        if (lock == Lock::unusable)
            Log::debug("single instance: " + lockFile->string() +
                       " cannot be locked; the socket's name alone guards");
    }
    claimName(name);
}

void SingleInstance::claimName(const std::string& name) {
    for (int attempt = 0; attempt < namesToTry; ++attempt) {
        std::string candidate = attempt == 0 ? name : name + "-" + std::to_string(attempt);
        socklen_t length = 0;
        sockaddr_un address = abstractAddress(candidate, length);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
            ::listen(fd, SOMAXCONN) == 0) {
            fd_ = fd;
            return;
        }
        bool taken = errno == EADDRINUSE;
        ::close(fd);
        if (!taken) return; // no such sockets here: the lock file alone, if any
        // A copy of this user's without the same lock file (another runtime directory).
        if (heldByThisUser(address, length)) {
            anotherRuns_ = true;
            return;
        }
        // Held by another user, or by something that does not answer: not ours to obey.
    }
}

SingleInstance::~SingleInstance() {
    if (fd_ >= 0) ::close(fd_);
    if (lockFd_ >= 0) ::close(lockFd_);
}

void SingleInstance::answerWaiting() {
    if (fd_ < 0) return;
    for (;;) {
        int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) {
            if (errno == EINTR) continue;
            return;
        }
        ::close(connection);
    }
}

} // namespace zelvane
