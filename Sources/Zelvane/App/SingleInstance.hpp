#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zelvane {

// The single-instance lock, in two parts. A lock file in the user's runtime directory, taken
// with flock, decides: only the user can write there, and the lock goes with its process
// however that ends. A Unix socket in the abstract namespace, named after the user, says
// where the running copy is and guards where there is no runtime directory: whoever holds a
// name can be asked who they are, and a name held by another user is passed over, never
// obeyed.
class SingleInstance {
  public:
    // `name` is the base of the socket's names ("zelvane-<uid>" for the program); `lockFile`
    // is none without a runtime directory.
    explicit SingleInstance(
        const std::string& name = defaultName(),
        const std::optional<std::filesystem::path>& lockFile = defaultLockFile());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Another copy of this user's holds the lock.
    bool anotherRuns() const { return anotherRuns_; }
    // This process holds it (false also without a lock file when every name was taken by
    // other users).
    bool held() const { return lockFd_ >= 0 || fd_ >= 0; }
    // The listening socket, for a watch that accepts and closes whatever connects to it; -1
    // when other users hold every name.
    int descriptor() const { return fd_; }
    // Accepts and closes every waiting connection (a later copy asking who holds the name).
    void answerWaiting();

    static std::string defaultName();
    // $XDG_RUNTIME_DIR/zelvane.lock, none without that directory.
    static std::optional<std::filesystem::path> defaultLockFile();

  private:
    void claimName(const std::string& name);

    int lockFd_ = -1;
    int fd_ = -1;
    bool anotherRuns_ = false;
};

} // namespace zelvane
