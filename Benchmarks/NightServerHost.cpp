// Serves the night state on a given port until SIGTERM or SIGINT, for the load benchmark.
// Usage: NightServerHost [PORT [DEADLINE_MS]]
#include "NightServer.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdlib>
#include <sys/signalfd.h>
#include <unistd.h>

int main(int argc, char** argv) {
    // Blocked before any thread starts, then read from the event loop: the time to quit is part
    // of what the benchmark measures.
    sigset_t quitting;
    sigemptyset(&quitting);
    sigaddset(&quitting, SIGTERM);
    sigaddset(&quitting, SIGINT);
    pthread_sigmask(SIG_BLOCK, &quitting, nullptr);
    QCoreApplication application(argc, argv);
    int quitSignals = ::signalfd(-1, &quitting, SFD_NONBLOCK | SFD_CLOEXEC);
    QSocketNotifier notifier(quitSignals, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &application,
                     [] { QCoreApplication::quit(); });

    std::uint16_t port = argc > 1 ? std::uint16_t(std::atoi(argv[1])) : zelvane::NightAPI::port;
    int deadlineMs = argc > 2 ? std::atoi(argv[2]) : 5000;
    zelvane::NightServer server(
        [] {
            return zelvane::NightState{1.5, false};
        },
        {port, 30000, deadlineMs});
    server.start();
    return application.exec();
}
