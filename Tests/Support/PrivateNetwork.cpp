// Moves the test program into a network namespace of its own with only the loopback interface,
// so that tests binding the fixed port never meet another run (CI, other worktrees) on it.
// This happens before main, while the process still has one thread, as unshare requires.
#include "PrivateNetwork.hpp"

#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelvane::testing {

namespace {

bool writeFile(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return written;
}

// Root unshares the network alone; another user does it inside a user namespace that maps
// the user to itself, so the programs under test still run as that user.
bool unshareNetwork() {
    if (::unshare(CLONE_NEWNET) == 0) return true;
    std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    writeFile("/proc/self/setgroups", "deny");
    return writeFile("/proc/self/uid_map", uid + " " + uid + " 1\n") &&
           writeFile("/proc/self/gid_map", gid + " " + gid + " 1\n");
}

bool bringLoopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = short(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

const bool entered = unshareNetwork() && bringLoopbackUp();

} // namespace

bool inPrivateNetwork() {
    return entered;
}

} // namespace zelvane::testing
