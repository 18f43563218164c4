#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace zelvane {

// A small child process, started before any thread, that outlives a crash of its parent: once
// armed, when the parent's end of the connection closes without a word first (a SIGKILL, a SIGSEGV,
// an abort), it runs `orphaned` in the child with what it was last given to keep, and exits. The
// child holds no descriptor of the parent's but its end, and ignores the terminal's signals that
// the parent takes itself.
class Guardian {
  public:
    static constexpr std::size_t largestKept = std::size_t(16) << 20; // bytes

    // Absent when the child cannot be started.
    static std::unique_ptr<Guardian> start(std::function<void(const std::string& kept)> orphaned);
    ~Guardian();
    Guardian(const Guardian&) = delete;
    Guardian& operator=(const Guardian&) = delete;

    // From now on the parent's end runs `orphaned`.
    void arm();
    // Hands the child what `orphaned` needs, in place of what it had: kept in its memory, so
    // that a full or failing disk loses nothing. More than `largestKept` bytes is not sent.
    void keep(std::string_view bytes);
    // A clean end: the child exits without doing anything.
    void release();
    pid_t pid() const { return pid_; }

  private:
    Guardian(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
    void send(std::string_view bytes);

    int fd_;
    pid_t pid_;
};

} // namespace zelvane
