#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane {

// How long a child may run and how much of its output is read.
struct ProcessLimits {
    double seconds = 20;                              // then it is killed, with what it started
    std::size_t outputBytes = std::size_t(256) << 20; // then reading stops and it is killed
};

struct ProcessStatus {
    bool succeeded = false; // exited with status 0 within the limits
    bool timedOut = false;  // killed at the time limit
    bool truncated = false; // killed when the output reached its limit
};

// Runs a program with an argument vector, never through a shell: a bare name is looked up on
// PATH. Standard error is discarded. The child starts with no signal blocked and every
// signal at its default, in a process group of its own, so that it and whatever it starts can
// be killed together. Its standard output goes to `consume` in pieces as it arrives, until end
// of file or a limit, also when a grandchild keeps the pipe open. Absent when it cannot be
// started. Blocks until the child is gone.
std::optional<ProcessStatus> runProcess(const std::vector<std::string>& arguments,
                                        const std::function<void(std::string_view)>& consume,
                                        const ProcessLimits& limits = {});

// Kills every child that runProcess still waits for, with whatever it started, so that its
// caller returns at once: a program that ends does not wait for a slow tool.
void killRunningProcesses();

struct ProcessResult {
    std::string output;     // everything read of standard output
    bool succeeded = false; // exited with status 0 within the limits
};
// The same, with the output collected.
std::optional<ProcessResult> runProcess(const std::vector<std::string>& arguments,
                                        const ProcessLimits& limits = {});

// Starts a program that outlives us and is not ours to wait for (a window, the system's
// settings): in a session of its own, with no signal blocked and every signal at its default,
// so that it ends on SIGTERM as any program does. A bare name is looked up on PATH.
// `environment` changes ours for it: "NAME=value" sets, a bare "NAME" removes. Its process id
// (not our child: watch it with pidfd_open), or absent when it cannot be started.
std::optional<int> startDetached(const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment = {});

// A descriptor of a process (pidfd) that becomes readable when it has ended, whoever its parent
// is; -1 when it has already gone or the system has none. Signals sent through it never reach
// another process that took the number over.
int openProcessDescriptor(int pid);
bool signalProcess(int descriptor, int signal);

} // namespace zelvane
