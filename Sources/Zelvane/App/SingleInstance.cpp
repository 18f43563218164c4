#include "SingleInstance.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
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
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // A copy that started a moment earlier may have the name but not be listening yet.
    bool connected = false;
    for (int attempt = 0; attempt < 20 && !connected; ++attempt) {
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
        if (!connected && errno != ECONNREFUSED) break;
        if (!connected) ::usleep(10'000);
    }
    bool ours = false;
    if (connected) {
        ucred peer{};
        socklen_t size = sizeof peer;
        ours = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0 &&
               peer.uid == ::getuid();
    }
    ::close(fd);
    return ours;
}

} // namespace

std::string SingleInstance::defaultName() {
    return "zelvane-" + std::to_string(::getuid());
}

SingleInstance::SingleInstance(const std::string& name) {
    for (int attempt = 0; attempt < namesToTry; ++attempt) {
        std::string candidate = attempt == 0 ? name : name + "-" + std::to_string(attempt);
        socklen_t length = 0;
        sockaddr_un address = abstractAddress(candidate, length);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
            ::listen(fd, 16) == 0) {
            fd_ = fd;
            return;
        }
        bool taken = errno == EADDRINUSE;
        ::close(fd);
        if (!taken) return; // no such sockets here: run unlocked
        if (heldByThisUser(address, length)) {
            anotherRuns_ = true;
            return;
        }
        // Held by another user, or by something that does not answer: not ours to obey.
    }
}

SingleInstance::~SingleInstance() {
    if (fd_ >= 0) ::close(fd_);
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
