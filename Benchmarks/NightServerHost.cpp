// Serves the night state on a given port until stopped, for the load benchmark.
#include "NightServer.hpp"

#include <QCoreApplication>
#include <cstdlib>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    std::uint16_t port = argc > 1 ? std::uint16_t(std::atoi(argv[1])) : zelvane::NightAPI::port;
    zelvane::NightServer server(
        [] {
            return zelvane::NightState{1.5, false};
        },
        {port, 30000, 5000});
    server.start();
    return application.exec();
}
