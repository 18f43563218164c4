#include "Files.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvane {

namespace {

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than offered; the loop goes on with the rest.
        bytes.remove_prefix(size_t(written));
    }
    return true;
}

// A descriptor of the regular file at `path`, opened with `flags` and without blocking (a FIFO
// in its place cannot stall the open); -1 for anything else.
int openRegularFile(const std::filesystem::path& path, int flags, struct stat& status) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) return -1;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The bytes from the descriptor's position to the end of the file: `expected` of them, or more
// for a file that grew meanwhile, but never more than `limit` + 1 (which shows that it grew
// past the limit). Absent on a read error.
std::optional<std::string> readToEnd(int fd, std::size_t expected, std::size_t limit) {
    std::string bytes;
    bytes.resize(std::min(expected, limit) + 1); // one more shows a file that grew
    std::size_t total = 0;
    for (;;) {
        if (total == bytes.size()) {
            if (bytes.size() > limit) break;
            bytes.resize(std::min(limit + 1, bytes.size() * 2));
        }
        ssize_t got = ::read(fd, bytes.data() + total, bytes.size() - total);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        total += std::size_t(got);
    }
    bytes.resize(total);
    return bytes;
}

// A temporary file for `path` (".NAME.XXXXXX" beside it) that stays locked until it is
// closed, so that the clean-up at a start never takes a live write's file: made without a
// name, locked, then linked under a fresh one. Where the file system has no unnamed files,
// mkstemp's file is locked at once, and made again should a clean-up take its name first.
int lockedTemporary(const std::filesystem::path& path, std::string& temporary) {
    // Appended, not "." + name: GCC 12 at -O3 warns of an overlap there that cannot happen.
    std::string name = ".";
    name += path.filename().string();
    name += ".XXXXXX";
    const std::string pattern = (path.parent_path() / name).string();
    int fd = ::open(path.parent_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) {
        static constexpr char letters[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        for (int attempt = 0; attempt < 100; ++attempt) {
            unsigned char random[6];
            if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) break;
            temporary = pattern;
            for (std::size_t i = 0; i < sizeof random; ++i)
                temporary[temporary.size() - 6 + i] = letters[random[i] % (sizeof letters - 1)];
            int linked =
                ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW);
            if (linked == 0) return fd;
            if (errno != EEXIST) break; // no /proc, say: as if unnamed files were missing
        }
    }
    if (fd >= 0) ::close(fd);
    for (int attempt = 0; attempt < 3; ++attempt) {
        temporary = pattern;
        fd = ::mkstemp(temporary.data());
        if (fd < 0) return -1;
        struct stat status;
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &status) == 0 && status.st_nlink > 0)
            return fd;
        ::close(fd);
    }
    errno = ENOENT;
    return -1;
}

// Replaces the file through a temporary file, flushed to disk first when `flush` says so.
bool replaceFile(const std::filesystem::path& path, std::string_view bytes, bool flush,
                 std::error_code& error) {
    auto failed = [&error] {
        error = std::error_code(errno, std::generic_category());
        return false;
    };
    std::string temporary;
    int fd = lockedTemporary(path, temporary);
    if (fd < 0) return failed();
    if (::fchmod(fd, 0644) != 0 || !writeAll(fd, bytes) || (flush && ::fsync(fd) != 0) ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        failed();
        ::unlink(temporary.c_str());
        ::close(fd);
        return false;
    }
    ::close(fd);
    error.clear();
    return true;
}

} // namespace

std::optional<std::string> readFile(const std::filesystem::path& path, std::size_t limit) {
    struct stat status;
    int fd = openRegularFile(path, O_RDONLY, status);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> bytes;
    if (std::uint64_t(status.st_size) <= limit)
        bytes = readToEnd(fd, std::size_t(status.st_size), limit);
    ::close(fd);
    if (bytes && bytes->size() > limit) return std::nullopt;
    return bytes;
}

std::optional<std::string> readLastLines(const std::filesystem::path& path, std::size_t limit) {
    struct stat status;
    int fd = openRegularFile(path, O_RDONLY, status);
    if (fd < 0) return std::nullopt;
    // From one byte before the cut: whether the cut falls at the start of a line.
    off_t size = status.st_size, from = std::uint64_t(size) > limit ? size - off_t(limit) - 1 : 0;
    std::optional<std::string> bytes;
    if (::lseek(fd, from, SEEK_SET) == from)
        bytes = readToEnd(fd, std::size_t(size - from), limit + 1);
    ::close(fd);
    if (bytes && from > 0) {
        std::size_t lineBreak = bytes->find('\n');
        bytes->erase(0, lineBreak == std::string::npos ? bytes->size() : lineBreak + 1);
    }
    return bytes;
}

int openForAppend(const std::filesystem::path& path) {
    struct stat status;
    return openRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, status);
}

bool somethingAt(const std::filesystem::path& path) {
    struct stat status;
    // lstat does not follow links, so a link whose target is gone still counts.
    return ::lstat(path.c_str(), &status) == 0;
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ignored;
    return writeFileAtomically(path, bytes, ignored);
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         std::error_code& error) {
    return replaceFile(path, bytes, true, error);
}

bool replaceFileQuickly(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ignored;
    return replaceFile(path, bytes, false, ignored);
}

void removeAbandonedTemporaries(const std::filesystem::path& directory) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        std::string name = entry.path().filename().string();
        // ".NAME.XXXXXX", as mkstemp makes it for writeFileAtomically.
        if (name.size() < 9 || name[0] != '.' || name[name.size() - 7] != '.') continue;
        // The shortest match is nine characters: a dot, one for the name, a dot and these six. The
        // name ".a.Xy12Zq" passes, ".a.Xy-2Zq" does not.
        bool suffix = std::all_of(name.end() - 6, name.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c));
        });
        if (!suffix || !entry.is_regular_file(error) || entry.is_symlink(error)) continue;
        int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        // A refused lock means that a writer still holds the file, so it stays. The lock taken
        // here ends with the close below.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(entry.path().c_str());
        ::close(fd);
    }
}

bool keepAsDamaged(const std::filesystem::path& path, std::error_code& error) {
    std::filesystem::path copy = path;
    copy += ".damaged";
    // Removed first because a rename cannot replace, for example, a directory with a file. Having
    // no older copy is not an error.
    std::filesystem::remove_all(copy, error); // the newest copy only
    if (error) return false;
    std::filesystem::rename(path, copy, error);
    return !error;
}

bool writeNewFile(const std::filesystem::path& path, std::string_view bytes) {
    // O_EXCL makes the check for an existing name and the creation one step, so of two callers at
    // once one gets the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = writeAll(fd, bytes);
    // close stands first so that it runs even when the write failed.
    return ::close(fd) == 0 && ok;
}

std::vector<std::string> textLines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        // Without a '\n', end is npos and substr takes the whole rest. "a\n\nb" gives "a", "" and
        // "b".
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

std::string repairUTF8(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    size_t i = 0, n = bytes.size();
    while (i < n) {
        unsigned char c = bytes[i];
        if (c < 0x80) {
            // Copy a run of ASCII at once: logs are almost entirely ASCII.
            size_t start = i;
            while (i < n && static_cast<unsigned char>(bytes[i]) < 0x80)
                ++i;
            text.append(bytes.substr(start, i - start));
            continue;
        }
        // Stray continuation bytes, C0, C1 and F5 upward begin no valid sequence and get length 0.
        size_t length = c >= 0xC2 && c <= 0xDF   ? 2
                        : c >= 0xE0 && c <= 0xEF ? 3
                        : c >= 0xF0 && c <= 0xF4 ? 4
                                                 : 0;
        // The second byte's range excludes overlong forms, surrogates and values past U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
        size_t valid = 0;
        if (length > 0) {
            valid = 1;
            while (valid < length && i + valid < n) {
                unsigned char next = bytes[i + valid];
                unsigned char lo = valid == 1 ? low : 0x80, hi = valid == 1 ? high : 0xBF;
                if (next < lo || next > hi) break;
                ++valid;
            }
        }
        if (length > 0 && valid == length) {
            text.append(bytes.substr(i, length));
            i += length;
        } else {
            // One replacement per maximal invalid prefix, as the Unicode standard recommends.
            text.append(replacement);
            // Skips the accepted prefix but not the byte that broke it: E2 82 41 becomes one
            // replacement followed by "A". A length of 0 still advances by one, so the loop ends.
            i += valid > 0 ? valid : 1;
        }
    }
    return text;
}

std::optional<std::filesystem::path> homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return std::nullopt;
}

std::optional<std::filesystem::path> xdgDirectory(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
    if (auto home = homeDirectory()) return *home / fallback;
    return std::nullopt;
}

} // namespace zelvane
