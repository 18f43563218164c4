#pragma once

#include <string>

namespace zelvane {

// The single-instance lock: a Unix socket in the abstract namespace, named after the user. It
// needs no writable directory, goes with its process however that ends, and whoever holds a
// name can be asked who they are: a name held by another user is passed over, never obeyed.
class SingleInstance {
  public:
    // `name` is the base of the socket's names ("zelvane-<uid>" for the program).
    explicit SingleInstance(const std::string& name = defaultName());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Another copy of this user's holds the lock.
    bool anotherRuns() const { return anotherRuns_; }
    // This process holds it (false also when every name was taken by other users).
    bool held() const { return fd_ >= 0; }
    // The listening socket, for a watch that accepts and closes whatever connects to it.
    int descriptor() const { return fd_; }
    // Accepts and closes every waiting connection (a later copy asking who holds the name).
    void answerWaiting();

    static std::string defaultName();

  private:
    int fd_ = -1;
    bool anotherRuns_ = false;
};

} // namespace zelvane
