#include "DesktopFile.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvane {

namespace {

// The file a path names once every link on the way is followed; the path itself when it is
// no link (or names nothing yet).
std::filesystem::path target(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    for (int hops = 0; hops < 40; ++hops) { // as the kernel's own limit on links
        std::error_code error;
        if (!std::filesystem::is_symlink(at, error)) return at;
        std::filesystem::path next = std::filesystem::read_symlink(at, error);
        if (error) return at;
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return at;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

} // namespace

DesktopFile DesktopFile::read(const std::filesystem::path& path) {
    DesktopFile file;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // Nothing at all there is a file not made yet; a dangling link or a refusal is not.
        struct stat link;
        bool nothing = errno == ENOENT && ::lstat(path.c_str(), &link) != 0;
        file.state = nothing ? State::missing : State::unreadable;
        return file;
    }
    struct stat status;
    file.state = State::unreadable;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        std::string bytes;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (n == 0) {
                file.state = State::read;
                file.text = std::move(bytes);
                break;
            }
            bytes.append(buffer, size_t(n));
        }
    }
    ::close(fd);
    return file;
}

bool DesktopFile::replace(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path file = target(path);
    struct stat status;
    bool exists = ::stat(file.c_str(), &status) == 0;
    if (exists && !S_ISREG(status.st_mode)) return false;
    std::error_code error;
    if (!exists) std::filesystem::create_directories(file.parent_path(), error);
    std::string temporary =
        (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return false;
    // Held until the rename, as the program's own writers do, so no clean-up takes it.
    ::flock(fd, LOCK_EX);
    bool ok = ::fchmod(fd, exists ? status.st_mode & 07777 : 0600) == 0;
    if (ok && exists && (status.st_uid != ::geteuid() || status.st_gid != ::getegid()))
        ok = ::fchown(fd, status.st_uid, status.st_gid) == 0;
    ok = ok && writeAll(fd, bytes) && ::fsync(fd) == 0 &&
         ::rename(temporary.c_str(), file.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    ::close(fd);
    return ok;
}

bool DesktopFile::remove(const std::filesystem::path& path) {
    std::filesystem::path file = target(path);
    std::error_code error;
    std::filesystem::remove(file, error);
    if (!error && file != path) std::filesystem::remove(path, error);
    return !error;
}

} // namespace zelvane
