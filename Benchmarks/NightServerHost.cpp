// Serves the night state on a given port until SIGTERM or SIGINT, for the load benchmark: the
// server alone on the program's own event loop.
// Usage: NightServerHost [PORT [DEADLINE_MS]]
#include "EventLoop.hpp"
#include "NightServer.hpp"

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv) {
    // Blocked before any thread starts, then taken by the event loop: the time to quit is part
    // of what the benchmark measures.
    sigset_t quitting;
    sigemptyset(&quitting);
    sigaddset(&quitting, SIGTERM);
    sigaddset(&quitting, SIGINT);
    pthread_sigmask(SIG_BLOCK, &quitting, nullptr);
    zelvane::EventLoop loop;
    zelvane::Handle signals = loop.signals(quitting, [&loop](int) { loop.quit(); });

    std::uint16_t port = argc > 1 ? std::uint16_t(std::atoi(argv[1])) : zelvane::NightAPI::port;
    int deadlineMs = argc > 2 ? std::atoi(argv[2]) : 5000;
    zelvane::NightServer server(loop,
                                [] {
                                    return zelvane::NightState{1.5, false};
                                },
                                {port, 30000, deadlineMs});
    server.start();
    return loop.run();
}
