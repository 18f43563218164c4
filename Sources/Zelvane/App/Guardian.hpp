#pragma once

#include <functional>
#include <memory>
#include <sys/types.h>

namespace zelvane {

// A small child process, started before any thread, that outlives a crash of its parent: once
// armed, when the parent's end of the connection closes without a word first (a SIGKILL, a SIGSEGV,
// an abort), it runs `orphaned` in the child and exits. The child holds no descriptor of the
// parent's but its end, and ignores the terminal's signals that the parent takes itself.
class Guardian {
  public:
    // Absent when the child cannot be started.
    static std::unique_ptr<Guardian> start(std::function<void()> orphaned);
    ~Guardian();
    Guardian(const Guardian&) = delete;
    Guardian& operator=(const Guardian&) = delete;

    // From now on the parent's end runs `orphaned`.
    void arm();
    // A clean end: the child exits without doing anything.
    void release();
    pid_t pid() const { return pid_; }

  private:
    Guardian(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
    void send(char word);

    int fd_;
    pid_t pid_;
};

} // namespace zelvane
