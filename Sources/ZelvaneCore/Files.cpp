#include "Files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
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
        bytes.remove_prefix(size_t(written));
    }
    return true;
}

} // namespace

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream bytes;
    bytes << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return std::move(bytes).str();
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    std::string temporary =
        (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0644) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
    ::unlink(temporary.c_str());
    return false;
}

bool writeNewFile(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = writeAll(fd, bytes);
    return ::close(fd) == 0 && ok;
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
            i += valid > 0 ? valid : 1;
        }
    }
    return text;
}

} // namespace zelvane
